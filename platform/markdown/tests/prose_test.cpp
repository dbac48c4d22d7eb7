#include "platform/markdown/prose.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::markdown {
namespace {

// Each case names a piece of the text (its first occurrence) and what the map calls every byte
// of it.
struct Case {
  const char* name;
  const char* markdown;
  const char* piece;
  bool prose;
};

class ProseMapCases : public ::testing::TestWithParam<Case> {};

TEST_P(ProseMapCases, TellsProseFromWhatStaysAsWritten) {
  const Case& c = GetParam();
  const std::string text = c.markdown;
  const std::size_t at = text.find(c.piece);
  ASSERT_NE(at, std::string::npos);
  const ProseMap map(text);
  const std::size_t end = at + std::string(c.piece).size();
  EXPECT_EQ(map.is_prose(at, end), c.prose) << text;
  if (!c.prose) {
    for (std::size_t i = at; i < end; ++i) EXPECT_FALSE(map.is_prose(i, i + 1)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ProseMapCases,
    ::testing::Values(
        Case{"fence_with_rule_line", "```\n---\ncode\n```\n\nafter\n", "```\n---\ncode\n```\n",
             false},
        Case{"text_after_fence", "```\nx\n```\n\nafter *this*\n", "after *this*", true},
        Case{"tilde_fence", "~~~ js\n$x$\n~~~\n", "$x$", false},
        Case{"longer_fence_holds_shorter", "````\n```\n# not a heading\n````\n", "# not", false},
        Case{"unclosed_fence_runs_to_end", "text\n\n```\na\n\nb\n", "b", false},
        Case{"indented_code", "para\n\n    $a$ (1)\n\nnext\n", "$a$ (1)", false},
        Case{"indent_after_paragraph_is_text", "para\n    $a$\n", "$a$", true},
        Case{"fence_in_quote", "> ```\n> [^1]\n> ```\n", "[^1]", false},
        Case{"fence_in_list_item", "- item\n\n  ```\n  <br>\n  ```\n", "<br>", false},
        Case{"code_span", "a `$x$ <b>` b\n", "`$x$ <b>`", false},
        Case{"double_backtick_span", "a `` ` `` b\n", "`` ` ``", false},
        Case{"unmatched_backticks_are_text", "a ``x` b\n", "x", true},
        Case{"escaped_backtick_is_text", "a \\`x` b\n", "x", true},
        Case{"code_span_across_lines", "a `x\ny` b\n", "x\ny", false},
        Case{"raw_tag_value", "a <span title=\"$x$\">b</span>\n", "$x$", false},
        Case{"raw_tag_text_is_prose", "a <span title=\"t\">$y$</span>\n", "$y$", true},
        Case{"comment", "a <!-- [^1] --> b\n", "<!-- [^1] -->", false},
        Case{"comment_block", "<!--\n# x\n-->\n", "# x", false},
        Case{"pre_block", "<pre>\n===\n</pre>\n", "===", false},
        Case{"inline_code_element", "a <code>$x$</code> b\n", "$x$", false},
        Case{"autolink", "see <https://x.org/$a$> now\n", "https://x.org/$a$", false},
        Case{"html_block_value", "<div class=\"$v$\">\n$t$\n</div>\n", "$v$", false},
        Case{"html_block_text", "<div class=\"v\">\n$t$\n</div>\n", "$t$", true},
        Case{"table_cell_code", "| a | `b` |\n| --- | --- |\n| `|` | d |\n", "`b`", false},
        Case{"heading_attributes_are_text", "# Title {#t .x}\n", "{#t .x}", true},
        Case{"less_than_is_text", "a < b and c > d\n", "a < b and c > d", true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ProseMap, LineKinds) {
  const std::string text = "para\n```\ncode\n```\n<div>\nx\n</div>\n\ntail\n";
  const ProseMap map(text);
  EXPECT_EQ(map.line_kind(text.find("para")), LineKind::Text);
  EXPECT_EQ(map.line_kind(text.find("code")), LineKind::Code);
  EXPECT_EQ(map.line_kind(text.find("```\n<")), LineKind::Code);
  EXPECT_EQ(map.line_kind(text.find("x\n")), LineKind::Markup);
  EXPECT_EQ(map.line_kind(text.find("tail")), LineKind::Text);
}

TEST(ProseMap, UnderlinesAreTheRenderersOnly) {
  struct Underline {
    const char* text;
    int line;       // the underline's line, counted from 0; -1 for none
    int first = 0;  // the first line of the heading's text
  };
  const Underline cases[] = {
      {"Title\n===", 1},
      {"Title\n===\n", 1},
      {"Title\n===\n\n", 1},
      {"T\n===\nx", 1},
      {"T\n===\n===", 1},
      {"T\n---\n---", 1},
      {"two\nlines\n---", 2},
      {"a\nb\n===\nc", 2},
      {"===\n===", 1},
      {"> T\n> ===\n>", 1},
      {"- T\n===\n  ===", 2},
      {"#\n===", -1},
      {"- item\n---", -1},
      {"***\n===", -1},
      {"> quote\n===", -1},
      {"    code\n---", -1},
      {"```\n===\n```", -1},
      {"a\n\n===", -1},
      {"<div>\nx\n</div>\n---", -1},
      {"para\n\nx\ny\n===", 4, 2},
      {"a\n\n> b\n> c\n> ---\nd", 4, 2},
  };
  for (const Underline& c : cases) {
    const std::string text = c.text;
    const ProseMap map(text);
    int line = 0;
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1, ++line) {
      EXPECT_EQ(map.is_setext_underline(at), line == c.line) << text << " line " << line;
      EXPECT_EQ(map.in_underlined_heading(at), line >= c.first && line < c.line)
          << text << " line " << line;
      if (text.find('\n', at) == std::string::npos) break;
    }
  }
}

TEST(ProseMap, OpenFenceAtTheEnd) {
  EXPECT_TRUE(ProseMap("a\n\n```\ncode\n").ends_in_open_fence());
  EXPECT_TRUE(ProseMap("```").ends_in_open_fence());
  EXPECT_FALSE(ProseMap("```\ncode\n```\n").ends_in_open_fence());
  EXPECT_FALSE(ProseMap("````\ncode\n```\n````").ends_in_open_fence());
  EXPECT_TRUE(ProseMap("````\ncode\n```").ends_in_open_fence());
  EXPECT_FALSE(ProseMap("text\n").ends_in_open_fence());
}

TEST(ProseMap, TagsAsUnits) {
  const std::string text = "a <div title=\"<b>\">x</div>\n";
  const ProseMap map(text);
  const std::size_t tag = text.find("<div");
  const std::size_t inner = text.find("<b>");
  EXPECT_TRUE(map.is_prose_or_whole_tags(tag, text.find(">x") + 1));
  EXPECT_FALSE(map.is_prose_or_whole_tags(inner, inner + 3));
}

// Hostile runs stay linear: openers without closers are searched once, not once each.
TEST(ProseMap, RunsOfOpenersWithoutClosers) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "<a x=\"<!-- <code>` ";
  const ProseMap map(text);
  EXPECT_FALSE(map.spans().empty());
}

// A long text is mapped a run of blocks at a time, which must map it as a whole: here pieces that
// each end every block they open, so that the text's map is the pieces' maps one after another.
TEST(ProseMap, ALongTextMapsAsItsPiecesDo) {
  const std::vector<std::string> pieces = {
      "Text with `code $x$` and <b title=\"v\">tag</b>.\n\n",
      "```\nfenced $y$\n# not a heading\n```\n\n",
      "# Heading with `code`\n\n",
      "- item <!-- comment -->\n  - nested `z`\n\n",
      "> quote `q`\n\n",
      "    indented code\n\n",
      "<div>\nraw *html*\n</div>\n\n",
      "| a | `b` |\n|---|---|\n| 1 | 2 |\n\n",
      "<pre>\npre\n\n text\n</pre>\n\n",
  };
  std::string text;
  std::string expected;
  for (std::size_t i = 0; text.size() < 400 * 1024; ++i) {
    const std::string& piece = pieces[(i * 7) % pieces.size()];
    text += piece;
    expected += ProseMap(piece).view(piece);
  }
  const ProseMap map(text);
  EXPECT_EQ(map.view(text), expected);
}

}  // namespace
}  // namespace platform::markdown
