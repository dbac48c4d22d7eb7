#pragma once
// A rendered formula as the PDF conversion keeps it and as requests may carry it.

#include <cstdint>
#include <string>

#include "platform/json/json.h"

namespace tomeweave::pdf::formula_renderer {

struct FormulaData {
  std::string latex;
  std::string hash;  // SHA-256 of latex, lower-case hexadecimal
  std::string svg;   // the PNG as standard Base64 (the key keeps its historical name)
  bool is_block = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

constexpr auto json_record(platform::json::Tag<FormulaData>) {
  using platform::json::field;
  using R = FormulaData;
  return platform::json::record<R>(
      "FormulaData", field("latex", &R::latex), field("hash", &R::hash), field("svg", &R::svg),
      field("is_block", &R::is_block), field("width", &R::width).with_default(),
      field("height", &R::height).with_default());
}

}  // namespace tomeweave::pdf::formula_renderer
