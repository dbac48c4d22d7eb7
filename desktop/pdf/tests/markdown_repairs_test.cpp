#include "pdf/markdown_repairs.h"

#include <gtest/gtest.h>

namespace tomeweave::pdf::pdf {
namespace {

struct Case {
  std::string name;
  std::string in;
  std::string out;
};

TEST(EnforceSoftLineBreaksTest, HardBreaksInsideParagraphsOnly) {
  const std::vector<Case> cases = {
      {"two lines then a blank", "a\nb\n\nc", "a  \nb\n\nc"},
      {"one space gets one more; a last line with LF counts", "a \nb\n", "a  \nb  \n"},
      {"two spaces are enough", "a   \nb", "a   \nb"},
      {"the last segment without LF is never touched", "a", "a"},
      {"fences and their insides", "```\ncode\n```\ntext\nmore", "```\ncode\n```\ntext  \nmore"},
      {"an unclosed fence leaves the rest", "```\na\nb\n", "```\na\nb\n"},
      {"structural lines",
       "# h\n> q\n- i\n* i\n+ i\n1. x\n2) y\n***\n-\n*\n| t |\n    code\n\tcode\nlast",
       "# h\n> q\n- i\n* i\n+ i\n1. x\n2) y\n***\n-\n*\n| t |\n    code\n\tcode\nlast"},
      {"a decimal is not a list item", "1.5 times\nx", "1.5 times  \nx"},
      {"CRLF keeps its CR after the spaces", "a\r\nb\r\n\r\nc", "a  \r\nb\r\n\r\nc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enforce_soft_line_breaks(c.in), c.out);
  }
}

TEST(NormalizeTagNumbersTest, TagBecomesANumberAfterTheFormula) {
  const std::vector<Case> cases = {
      {"plain tag", "$$E = mc^2 \\tag{1}$$", "$$ E = mc^2 $$ (1)"},
      {"starred tag", "$$x \\tag * {2}$$", "$$ x $$ (2)"},
      {"text after the tag", "$$a \\tag{3} b $$", "$$ a b $$ (3)"},
      {"a number without braces stays", "$$x \\tag 2$$", "$$x \\tag 2$$"},
      {"the match runs from the first $$", "$$a$$ text $$b \\tag{2}$$", "$$ a$$ text $$b $$ (2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_tag_numbers(c.in), c.out);
  }
}

TEST(RestructureNumberedFormulasTest, NumbersMoveBelowTheirGroup) {
  const std::string div =
      "\n<div class=\"equation-numbers\" style=\"text-align: center; margin-top: 0.5em;\">";
  const std::vector<Case> cases = {
      {"numbered display", "$$a+b$$ (2)", "$$a+b$$" + div + "(2)</div>\n"},
      {"two separated by a blank line are one group", "$$x$$ (1)\n\n$$y$$ (2)",
       "$$x$$\n\n$$y$$" + div + "(1)(2)</div>\n"},
      {"a line of inline formulas", "$a=1$ $b=2$ (4)",
       "$$ a=1 $$\n\n$$ b=2 $$" + div + "(4)</div>\n"},
      {"no number, no change", "$$z$$", "$$z$$"},
      {"the number on the next line", "$$x$$\n(3) after", "$$x$$" + div + "(3)</div>\n after"},
      {"text before the number keeps it there", "$$x$$ is (3)", "$$x$$ is (3)"},
      {"an inline line after a display joins it", "$$x$$ (1)\n$y$ (2)",
       "$$x$$\n\n$$ y $$" + div + "(1)(2)</div>\n"},
      {"a blank line before a numbered line is eaten", "text\n\n$a$ (5)",
       "text\n$$ a $$" + div + "(5)</div>\n"},
      {"inline formulas in a sentence stay", "see $x$ (1) here", "see $x$ (1) here"},
      {"an unnumbered display before a numbered one is one stretch", "$$a$$ text $$b$$ (2)",
       "$$a$$ text $$b$$" + div + "(2)</div>\n"},
      {"text around is copied", "A\n$$x$$ (1)\nB $$y$$ C",
       "A\n$$x$$" + div + "(1)</div>\n\nB $$y$$ C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restructure_numbered_formulas(c.in), c.out);
  }
}

}  // namespace
}  // namespace tomeweave::pdf::pdf
