#include "pdf/formula_extraction.h"

#include <gtest/gtest.h>

#include "pdf/formula_hash.h"
#include "pdf/tests/log_capture.h"

namespace tomeweave::pdf::pdf {
namespace {

using formula_renderer::hash_formula;

std::string B(std::string_view latex) { return block_placeholder(hash_formula(latex)); }
std::string I(std::string_view latex) { return inline_placeholder(hash_formula(latex)); }

TEST(HashFormulaTest, IsLowerCaseSha256OfTheText) {
  EXPECT_EQ(hash_formula("E = mc^2"),
            "2820951a377c18ce3e89093ca7c31c204b1196a7e571781c6080f8207524a8dc");
  EXPECT_EQ(B("E = mc^2"),
            "__FORMULA_BLOCK_2820951a377c18ce3e89093ca7c31c204b1196a7e571781c6080f8207524a8dc__");
}

TEST(FormulaExtractionTest, PlaceholdersAndFormulaList) {
  struct Case {
    std::string name;
    std::string input;
    std::string output;
    std::vector<ExtractedFormula> formulas;
  };
  const std::vector<Case> cases = {
      {"display, spaces inside trimmed",
       "Energy $$ E = mc^2 $$ here",
       "Energy " + B("E = mc^2") + " here",
       {{"E = mc^2", true}}},
      {"display over three lines", "$$\na\n+b\n$$", B("a\n+b"), {{"a\n+b", true}}},
      {"two inline in one line",
       "with $x$ and $y$.",
       "with " + I("x") + " and " + I("y") + ".",
       {{"x", false}, {"y", false}}},
      {"alone on its line with a number is block",
       "text\n$a+b$ (3)\nmore",
       "text\n" + B("a+b") + " (3)\nmore",
       {{"a+b", true}}},
      {"repeats keep their entries, all replaced at the first",
       "say $x$, $x$, $x$.",
       "say " + I("x") + ", " + I("x") + ", " + I("x") + ".",
       {{"x", false}, {"x", false}, {"x", false}}},
      {"decoded entity, still block on its own line", "$a &lt; b$", B("a < b"), {{"a < b", true}}},
      {"ampersand entity decoded last", "$$a &amp;lt; b$$", B("a &lt; b"), {{"a &lt; b", true}}},
      {"empty display and a lone dollar stay", "$$  $$ and $", "$$  $$ and $", {}},
      {"prices pair up",
       "costs $5 and $10 today",
       "costs " + I("5 and") + "10 today",
       {{"5 and", false}}},
      {"an escaped dollar still delimits",
       R"(price \$5 and $6)",
       R"(price \)" + I("5 and") + "6",
       {{"5 and", false}}},
      {"display first, then inline beside it",
       "$$a$$ and $b$",
       B("a") + " and " + I("b"),
       {{"a", true}, {"b", false}}},
      // "$a$" is replaced everywhere first; that takes the closing "$" of "$b$", which is then
      // no longer there to replace.
      {"an earlier text wins an overlap",
       "$a$ x $b$a$",
       I("a") + " x $b" + I("a"),
       {{"a", false}, {"b", false}}},
      {"no formulas", "plain text", "plain text", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = extract_formulas(c.input, Clock::now());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->markdown, c.output);
    EXPECT_EQ(result->formulas, c.formulas);
  }
}

// A book's text is let go of as the text with placeholders is written: every part of a long
// text still reads as written where it is copied, wherever it falls among the pages let go.
TEST(FormulaExtractionTest, ALongTextIsWrittenWholeAsItsSourceIsLetGo) {
  std::string input;
  std::string output;
  std::size_t units = 0;
  for (int k = 0; input.size() < 2 * 1024 * 1024; ++k, ++units) {
    const std::string e = "E_{" + std::to_string(k) + "}";
    const std::string x = "x_{" + std::to_string(k) + "}";
    input += "Energy $$ " + e + " $$ here, with $" + x + "$ and $y$; `$kept$` in code " +
             std::string(static_cast<std::size_t>(k % 97), 'w') + ".\n\n";
    output += "Energy " + B(e) + " here, with " + I(x) + " and " + I("y") + "; `$kept$` in code " +
              std::string(static_cast<std::size_t>(k % 97), 'w') + ".\n\n";
  }
  auto result = extract_formulas(input, Clock::now());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->markdown == output);
  EXPECT_EQ(result->formulas.size(), 3 * units);
}

TEST(FormulaExtractionTest, LogsCountsAndCutsLongFormulasAtACharacter) {
  testing::LogCapture log(platform::log::Level::Debug);
  const std::string long_formula = std::string(49, 'a') + "\xC3\xA9" + "b";  // é at byte 50
  ASSERT_TRUE(extract_formulas("x\n$a+b$ (3)\n$y$ and $$" + long_formula + "$$", Clock::now()));
  ASSERT_TRUE(extract_formulas("nothing here", Clock::now()));
  const std::string text = log.text();
  EXPECT_NE(text.find("Heuristic: detected 1 inline formulas that are actually block-level"),
            std::string::npos);
  EXPECT_NE(text.find("Extracted 3 formulas (2 block, 1 inline)"), std::string::npos) << text;
  EXPECT_NE(text.find("Extracted 0 formulas (0 block, 0 inline)"), std::string::npos);
  EXPECT_NE(text.find("Extracted block formula (hash: " + hash_formula(long_formula).substr(0, 8) +
                      "): " + std::string(49, 'a') + " -> placeholder " + B(long_formula)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Extracted block(heuristic) formula (hash: "), std::string::npos);
  EXPECT_NE(text.find("PDF timeline +"), std::string::npos);
}

}  // namespace
}  // namespace tomeweave::pdf::pdf
