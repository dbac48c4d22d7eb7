#include "pdf/book_assembly.h"

#include <fmt/format.h>

#include <algorithm>

#include "pdf/formula_hash.h"
#include "pdf/text_helpers.h"
#include "platform/log/log.h"
#include "platform/regex/regex.h"

namespace tomeweave::pdf::pdf {
namespace {

namespace log = platform::log;
using formula_renderer::FormulaData;

constexpr double kFillWidth = 520.0;
constexpr double kShortWidth = 360.0;
constexpr double kTallHeight = 35.0;
constexpr double kTallRatio = 0.7;
constexpr double kHeightOffset = 2.0;
constexpr double kPixelsPerEm = 22.0;
constexpr double kEmFloor = 0.8;
constexpr double kEmCap = 1.05;
constexpr double kEmCapTall = 1.3;
constexpr double kEmDefault = 0.95;

std::string_view kind_word(bool is_block) { return is_block ? "block" : "inline"; }

std::string placeholder(const FormulaData& record) {
  return (record.is_block ? "__FORMULA_BLOCK_" : "__FORMULA_INLINE_") + record.hash + "__";
}

std::string block_tag(const FormulaData& record, std::string_view file_name) {
  const double w = record.width / kCanvasScale;
  std::string_view css_class = "math-display";
  std::string style;
  if (w >= kFillWidth) {
    css_class = "math-display fill";
  } else if (w > 0.0 && w <= kShortWidth) {
    css_class = "math-display short";
    style = fmt::format(
        "width:{:.1f}px !important; height:auto !important; max-width:none "
        "!important;",
        w);
  }
  log::debug(kLogTarget, "Block formula '{}': canvas {}x{}px -> actual {:.1f}px, class={}",
             text::cut_bytes(record.latex, 50), record.width, record.height, w, css_class);
  if (style.empty()) {
    return fmt::format("\n\n<img src=\"math_images/{}\" alt=\"{}\" class=\"{}\" />\n\n", file_name,
                       "", css_class);
  }
  return fmt::format("\n\n<img src=\"math_images/{}\" alt=\"{}\" class=\"{}\" style=\"{}\" />\n\n",
                     file_name, "", css_class, style);
}

std::string inline_tag(const FormulaData& record, std::string_view file_name) {
  const double aw = record.width / kCanvasScale;
  const double ah = record.height / kCanvasScale;
  const double ratio = record.width == 0 ? 0.0 : ah / aw;
  const bool tall = record.width != 0 && (ah > kTallHeight || ratio > kTallRatio);
  double em = kEmDefault;
  if (record.height != 0) {
    const double x = (ah > kHeightOffset ? ah - kHeightOffset : ah) / kPixelsPerEm;
    em = std::min(std::max(x, kEmFloor), tall ? kEmCapTall : kEmCap);
  }
  log::debug(kLogTarget,
             "Inline formula '{}': canvas {}x{}px, actual {:.1f}x{:.1f}px (ratio {:.2f}), "
             "tall={}, target_height={:.2f}em",
             text::cut_bytes(record.latex, 30), record.width, record.height, aw, ah, ratio, tall,
             em);
  return fmt::format(
      "<img src=\"math_images/{}\" alt=\"{}\" class=\"math-inline\"{} style=\"height:{:.3f}em;\" "
      "/>",
      file_name, "", tall ? " data-tall=\"true\"" : "", em);
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

bool is_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

}  // namespace

std::string image_tag(const FormulaData& record, std::string_view file_name) {
  return record.is_block ? block_tag(record, file_name) : inline_tag(record, file_name);
}

SwapCounts swap_placeholders(std::string& markdown, const std::vector<FormulaData>& rendered,
                             const std::map<std::string, std::string>& images) {
  SwapCounts counts;
  for (const FormulaData& record : rendered) {
    auto image = images.find(record.hash);
    if (image == images.end()) continue;
    const std::string marker = placeholder(record);
    const std::size_t found = count_occurrences(markdown, marker);
    if (found == 0) {
      ++counts.not_found;
      log::warn(kLogTarget, "Placeholder not found in markdown ({}): {}",
                kind_word(record.is_block), marker);
      continue;
    }
    markdown = text::replace_all_literal(markdown, marker, image_tag(record, image->second));
    (record.is_block ? counts.block : counts.inline_) += found;
    log::debug(kLogTarget, "Replaced {} occurrences of {} placeholder: {} -> {}", found,
               kind_word(record.is_block), marker, image->second);
  }
  return counts;
}

bool remove_equation_number_lines(std::string& markdown) {
  static const auto numbers = platform::regex::Regex::fixed(
      fmt::format(R"(^{0}*\(({1}+)\){0}*$)", platform::regex::kWhiteSpace, platform::regex::kDigit),
      {.multi_line = true});
  std::string cleaned = numbers.replace_all(markdown, std::string_view());
  if (cleaned.size() == markdown.size()) return false;
  markdown = std::move(cleaned);
  return true;
}

FormulaMap formula_map(const std::vector<ExtractedFormula>& formulas) {
  FormulaMap map;
  for (const ExtractedFormula& formula : formulas) {
    map.insert_or_assign(formula_renderer::hash_formula(formula.latex), formula);
  }
  return map;
}

std::string markdown_literal(std::string_view latex) {
  std::string out;
  out.reserve(latex.size() + latex.size() / 4);
  for (char c : latex) {
    if (is_ascii_punctuation(c)) out += '\\';
    out += c;
  }
  return out;
}

std::size_t restore_placeholders(std::string& markdown, const FormulaMap& listed,
                                 const FormulaMap& fallback) {
  static const auto placeholders =
      platform::regex::Regex::fixed("__FORMULA_(BLOCK|INLINE)_([a-f0-9]+)__");
  log::info(kLogTarget, "Restoring original LaTeX for unresolved formula placeholders...");
  std::size_t restored = 0;
  markdown =
      placeholders.replace_all(markdown, [&](const platform::regex::Match& match) -> std::string {
        const std::string_view hash = match.str(2);
        auto formula = listed.find(hash);
        if (formula == listed.end()) {
          formula = fallback.find(hash);
          if (formula == fallback.end()) {
            log::warn(kLogTarget, "Cannot restore formula with hash {}: original LaTeX not found",
                      hash);
            return "[Formula rendering failed]";
          }
        }
        ++restored;
        const std::string_view fence = formula->second.is_block ? "$$" : "$";
        return fmt::format("{0}{1}{0}", fence, markdown_literal(formula->second.latex));
      });
  if (restored > 0)
    log::warn(kLogTarget, "Restored {} failed formulas to original LaTeX", restored);
  return restored;
}

}  // namespace tomeweave::pdf::pdf
