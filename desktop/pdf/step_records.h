#pragma once
// What step 1 of a PDF conversion answers, and the timeline every stage logs against its own
// clock.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace tomeweave::pdf::pdf {

constexpr std::string_view kLogTarget = "tomeweave::pdf::pdf";

struct ExtractedFormula {
  std::string latex;
  bool is_block = false;
  friend bool operator==(const ExtractedFormula&, const ExtractedFormula&) = default;
};

struct ExtractFormulasResponse {
  std::string conversion_id;
  std::string markdown;
  std::vector<ExtractedFormula> formulas;
};

constexpr auto json_record(platform::json::Tag<ExtractedFormula>) {
  using platform::json::field;
  using R = ExtractedFormula;
  return platform::json::record<R>("ExtractedFormula", field("latex", &R::latex),
                                   field("is_block", &R::is_block));
}

constexpr auto json_record(platform::json::Tag<ExtractFormulasResponse>) {
  using platform::json::field;
  using R = ExtractFormulasResponse;
  return platform::json::record<R>(
      "ExtractFormulasResponse", field("conversion_id", &R::conversion_id),
      field("markdown", &R::markdown), field("formulas", &R::formulas));
}

using Clock = std::chrono::steady_clock;

// "PDF timeline +1.50s: <message>" at info level; nothing when info is not logged.
void log_pdf_timeline(Clock::time_point start, std::string_view message);

}  // namespace tomeweave::pdf::pdf
