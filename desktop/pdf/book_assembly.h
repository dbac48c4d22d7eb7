#pragma once
// Step 2 of a PDF conversion, the text side: rendered formulas become image tags in place of
// their placeholders, every other placeholder gets its LaTeX back.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/formula_renderer.h"
#include "pdf/step_records.h"

namespace tomeweave::pdf::pdf {

// The renderer page draws every formula at three times its display size.
constexpr double kCanvasScale = 3.0;

// The tag that stands for a rendered formula; `file_name` is its picture in math_images/.
// Block formulas are set off by blank lines and sized by their display width; inline ones get
// a height in em that keeps them near the line's text.
std::string image_tag(const formula_renderer::FormulaData& record, std::string_view file_name);

struct SwapCounts {
  std::size_t block = 0;
  std::size_t inline_ = 0;
  std::size_t not_found = 0;
};

// Puts each record's tag in place of every occurrence of its placeholder. A record whose
// picture was not saved (no entry in `images`) keeps its placeholder for the LaTeX restore.
SwapCounts swap_placeholders(std::string& markdown,
                             const std::vector<formula_renderer::FormulaData>& rendered,
                             const std::map<std::string, std::string>& images);

// Lines that hold nothing but an equation number "(n)"; their numbers live on in the equation
// number blocks beside the images. True when something was removed.
bool remove_equation_number_lines(std::string& markdown);

// hash -> formula; for a LaTeX listed twice the later entry wins.
using FormulaMap = std::map<std::string, ExtractedFormula, std::less<>>;
FormulaMap formula_map(const std::vector<ExtractedFormula>& formulas);

// The LaTeX as Markdown text that the book shows exactly as written: every ASCII punctuation
// character is escaped, so neither Markdown (emphasis, backslash escapes, headings) nor raw HTML
// ("a<b>c") takes part of it away, and "<" or "&" end up escaped exactly once in the book.
std::string markdown_literal(std::string_view latex);

// Every placeholder still in the Markdown becomes "$$latex$$" or "$latex$" by the flag stored
// for its hash in `listed`, else in `fallback` (step 1's own formulas), else the text
// "[Formula rendering failed]". Answers how many were restored.
std::size_t restore_placeholders(std::string& markdown, const FormulaMap& listed,
                                 const FormulaMap& fallback);

}  // namespace tomeweave::pdf::pdf
