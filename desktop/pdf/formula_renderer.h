#pragma once
// A rendered formula as the PDF conversion keeps it and as requests may carry it, and the
// pictures written from such records.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "infrastructure/error.h"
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

// Writes each rendered formula once as "formula_<hash>.png" into `dir` (made with its parents)
// and answers hash -> file name. A record without a picture, or whose picture cannot be decoded
// or written, is skipped with a warning and gets no entry; only a folder that cannot be made
// fails the call. With `kept`, each picture written is decoded once and its bytes stay there as
// well, by file name, for a book packed from memory.
[[nodiscard]] AppResult<std::map<std::string, std::string>> generate_formula_images(
    const std::vector<FormulaData>& records, const std::filesystem::path& dir,
    std::map<std::string, std::vector<std::uint8_t>>* kept = nullptr);

}  // namespace tomeweave::pdf::formula_renderer
