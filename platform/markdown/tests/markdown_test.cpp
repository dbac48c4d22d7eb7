#include "platform/markdown/markdown.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/small_stack.h"

namespace platform::markdown {
namespace {

TEST(MarkdownTest, RendersTheGfmExtensionsAndRawHtml) {
  struct Case {
    const char* markdown;
    const char* expected_fragment;
  };
  const Case cases[] = {
      {"| a | b |\n|:--|--:|\n| 1 | 2 |\n", "<th style=\"text-align: left\">a</th>"},
      {"~~gone~~\n", "<del>gone</del>"},
      {"- [x] done\n- [ ] open\n", "<input type=\"checkbox\" checked=\"\" disabled=\"\" /> done"},
      {"<div class=\"math\">x</div>\n", "<div class=\"math\">x</div>"},
      {"text <span>inline</span>\n", "<span>inline</span>"},
      {"# Plain\n", "<h1>Plain</h1>"},
      // Headings with attributes, at the top and nested, are made anew in the rendered tree.
      {"# Top {#t}\n", "<h1 id=\"t\">Top</h1>"},
      {"> ## Quoted {.q}\n", "<h2 class=\"q\">Quoted</h2>"},
      {"- item\n\n  ### Listed {#l}\n", "<h3 id=\"l\">Listed</h3>"},
  };
  for (const Case& c : cases) {
    std::string html = render_html(c.markdown);
    EXPECT_NE(html.find(c.expected_fragment), std::string::npos) << c.markdown << "\n" << html;
  }
}

TEST(MarkdownTest, HeadingAttributes) {
  struct Case {
    const char* markdown;
    const char* html;
    const char* text;
  };
  const Case cases[] = {
      {"## Part A {.chapter-marker}\n", "<h2 class=\"chapter-marker\">Part A</h2>\n", "Part A"},
      {"# T {#top .a .b lang=en}\n", "<h1 id=\"top\" class=\"a b\" lang=\"en\">T</h1>\n", "T"},
      {"# *Em* x {#i}\n", "<h1 id=\"i\"><em>Em</em> x</h1>\n", "Em x"},
      {"# a \\{b\\} {.c}\n", "<h1 class=\"c\">a {b}</h1>\n", "a {b}"},
      {"# {.only}\n", "<h1 class=\"only\"></h1>\n", ""},
      // Not attribute blocks: the braces stay text.
      {"# Set {a, b}\n", "<h1>Set {a, b}</h1>\n", "Set {a, b}"},
      {"# Empty {}\n", "<h1>Empty {}</h1>\n", "Empty {}"},
      {"# Quote {t=\"x\" .k}\n", "<h1 class=\"k\" t=\"x\">Quote</h1>\n", "Quote"},
      {"# Key {data-x=1 xml:lang=en}\n", "<h1 data-x=\"1\" xml:lang=\"en\">Key</h1>\n", "Key"},
      // A key that no tag can hold as a name is no attribute.
      {"# Key {\x10=v}\n", "<h1>Key {\x10=v}</h1>\n", "Key {\x10=v}"},
      {"# Key {a<b=v}\n", "<h1>Key {a&lt;b=v}</h1>\n", "Key {a<b=v}"},
      {"# Key {9=v .c}\n", "<h1>Key {9=v .c}</h1>\n", "Key {9=v .c}"},
      {"# `main` loop\n", "<h1><code>main</code> loop</h1>\n", " loop"},
      // A brace written as text opens no block, whatever the parser makes of the escape.
      {"# Ref \\{#x}\n", "<h1>Ref {#x}</h1>\n", "Ref {#x}"},
      {"# Ref &#123;.y}\n", "<h1>Ref {.y}</h1>\n", "Ref {.y}"},
      {"# Closed {#z} ##\n", "<h1 id=\"z\">Closed</h1>\n", "Closed"},
      {"Under {.u}\n===\n", "<h1 class=\"u\">Under</h1>\n", "Under"},
      {"# Tom &amp; ![alt](a.png)\n", "<h1>Tom &amp; <img src=\"a.png\" alt=\"alt\" /></h1>\n",
       "Tom & alt"},
  };
  for (const Case& c : cases) {
    Document doc = Document::parse(c.markdown);
    ASSERT_EQ(doc.block_count(), 1u) << c.markdown;
    ASSERT_NE(doc.heading(0), nullptr);
    EXPECT_EQ(doc.heading(0)->text, c.text) << c.markdown;
    EXPECT_EQ(doc.take_html(0, 1), c.html) << c.markdown;
  }
  Document doc = Document::parse("## A {.chapter-marker .x}\n");
  EXPECT_TRUE(doc.heading(0)->has_class("chapter-marker"));
  EXPECT_FALSE(doc.heading(0)->has_class("chapter"));
}

TEST(MarkdownTest, DocumentSplitsIntoTopLevelBlocks) {
  Document doc =
      Document::parse("Intro\n\n# One {#one}\n\n> # Quoted {.q}\n\n[l]: /x\n\n[link][l]\n");
  ASSERT_EQ(doc.block_count(), 4u);
  EXPECT_EQ(doc.heading(0), nullptr);
  ASSERT_NE(doc.heading(1), nullptr);
  EXPECT_EQ(doc.heading(1)->id, "one");
  EXPECT_EQ(doc.heading(2), nullptr);  // nested headings are not split points
  EXPECT_EQ(doc.take_html(0, 1), "<p>Intro</p>\n");
  EXPECT_EQ(doc.take_html(1, 3),
            "<h1 id=\"one\">One</h1>\n<blockquote>\n<h1 class=\"q\">Quoted</h1>\n</blockquote>\n");
  // Reference definitions resolve across the cut.
  EXPECT_EQ(doc.take_html(3, 4), "<p><a href=\"/x\">link</a></p>\n");
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Nesting as deep as a page of OCR text allows: the renderer's tree and our passes over it take
// one level at a time, on a stack far smaller than such nesting would need one call per level.
TEST(MarkdownTest, DeepNestingIsWalkedWithoutRecursion) {
  constexpr std::size_t kLevels = 100000;
  struct Case {
    std::string name;
    std::string markdown;
    std::string expected;  // in the rendered page
    std::string heading;   // the first block's heading text, when it is one
  };
  const std::vector<Case> cases = {
      {"quotes", repeated(">", kLevels) + "x", "<blockquote>\n<p>x</p>", ""},
      {"spaced quotes", repeated("> ", kLevels / 2) + "x", "<blockquote>\n<p>x</p>", ""},
      {"lists", repeated("- ", kLevels) + "x", "<li>x</li>", ""},
      {"ordered lists in quotes", repeated("> 1. ", kLevels / 2) + "x", "<li>x</li>", ""},
      // A heading deep down still gets its attributes.
      {"heading in quotes", repeated("> ", kLevels / 2) + "# T {.c}", "<h1 class=\"c\">T</h1>", ""},
      {"emphasis in a heading", "# " + repeated("*a ", kLevels) + "b" + repeated(" a*", kLevels),
       "<em>a <em>a <em>a b a</em> a</em> a</em>",
       repeated("a ", kLevels) + "b" + repeated(" a", kLevels)},
  };
  for (const Case& c : cases) {
    tomeweave::testing::on_small_stack([&] {
      Document doc = Document::parse(c.markdown);
      ASSERT_EQ(doc.block_count(), 1u) << c.name;
      if (!c.heading.empty()) {
        ASSERT_NE(doc.heading(0), nullptr) << c.name;
        EXPECT_EQ(doc.heading(0)->text, c.heading) << c.name;
      }
      const std::string html = doc.take_html(0, 1);
      EXPECT_NE(html.find(c.expected), std::string::npos) << c.name;
    });
  }
}

// What a text parsed in runs gives: every run's blocks rendered one after another, each top-level
// heading's level, id and text, and how many runs there were.
struct InRuns {
  std::string html;
  std::vector<std::string> headings;
  int runs = 0;
};

std::string describe(const Heading* heading) {
  if (heading == nullptr) return "-";
  return std::to_string(heading->level) + " #" + heading->id + " " + heading->text;
}

InRuns in_runs(std::string_view markdown, std::size_t least_bytes) {
  InRuns out;
  parse_in_runs(
      markdown,
      [&](Document& run) {
        ++out.runs;
        for (std::size_t i = 0; i < run.block_count(); ++i) {
          out.headings.push_back(describe(run.heading(i)));
        }
        out.html += run.take_html(0, run.block_count());
        return true;
      },
      least_bytes);
  return out;
}

// The whole text parsed at once, as the runs must give it.
InRuns whole(std::string_view markdown) {
  InRuns out;
  Document doc = Document::parse(markdown);
  for (std::size_t i = 0; i < doc.block_count(); ++i)
    out.headings.push_back(describe(doc.heading(i)));
  out.html = doc.take_html(0, doc.block_count());
  out.runs = 1;
  return out;
}

void expect_as_whole(std::string_view markdown, int runs) {
  const InRuns expected = whole(markdown);
  const InRuns got = in_runs(markdown, 1);
  EXPECT_EQ(got.html, expected.html) << markdown;
  EXPECT_EQ(got.headings, expected.headings) << markdown;
  if (runs > 0) {
    EXPECT_EQ(got.runs, runs) << markdown;
  }
}

TEST(MarkdownRunsTest, CutsOnlyWhereTheWholeTextEndsEveryBlock) {
  struct Case {
    const char* markdown;
    int runs;  // 0: any number
  };
  const Case cases[] = {
      {"Intro\n\n# One {#one}\n\ntext\n\n# Two\n\nmore\n", 5},
      {"# One\n\n# Two\n\n#\n\n# {#x}\n", 4},
      {"x\r\n\r\n# One\r\n\r\ntext\r\n\r\n# Two\r\n", 4},
      {"text\n \t\n#\ttab\n", 2},
      {"x\n\n## Two\n\n###### Six\n", 3},
      // A paragraph that begins with a letter, after a blank line: a list, a quote or indented
      // code before it ends there.
      {"x\n\nSetext\n===\n", 2},
      {"- a\n\nb\n", 2},
      {"> q\n\nb\n", 2},
      {"    code\n\nb\n", 2},
      // Not cuts: no blank line before, seven marks, indented, no space, a list item (of the
      // same list, maybe) or anything else a letter does not begin.
      {"- a\n\n- b\n", 1},
      {"1. a\n\n2. b\n", 1},
      {"x\n\n* b\n", 1},
      {"x\n\n<b>tag</b>\n", 1},
      {"x\n\n[l]\n", 1},
      {"para\n# One\n", 1},
      {"x\n\n####### Seven\n", 1},
      {"x\n\n  # Indented\n", 1},
      {"x\n\n#hashtag\n", 1},
      // Blocks that end at the cut in the whole text too.
      {"- a\n  ```\n  b\n\n# H\n\n```\n", 2},
      {"> ```\n> x\n\n# H\n", 2},
      {"    code\n\n# H\n", 2},
      {"| a |\n|---|\n| b |\n\n# H\n", 2},
      {"<div>\nx\n\n# H\n", 2},
      {"```\ncode\n```\n\n# H\n", 2},
      {"<pre>\nx\n</pre>\n\n# H\n", 2},
      {"- item\n\n  more\n\n# H\n\n- loose\n\n- list\n", 2},
      // Blocks still open at a candidate take the heading in: the run goes on past them.
      {"```\ncode\n\n# not a heading\n```\n\n# H\n", 2},
      {"~~~~\n\n# in code\n~~~\n\n# still code\n", 1},
      {"<pre>\nx\n\n# in pre\n</pre>\n\n# H\n", 2},
      {"<!--\n\n# in a comment\n-->\n\n# H\n", 2},
      {"<script>\n\n# in a script\n", 1},
      {"<?php\n\n# x\n?>\n", 1},
      {"<![CDATA[\n\n# x\n]]>\n", 1},
      {"<!DOCTYPE\n\n# x\n>\n", 1},
      {"x\n\n# A\n\n```\n\n# code\n", 2},
      // References reach across the whole text: it stays one run.
      {"# One\n\n[link][l]\n\n# Two\n\n[l]: /x\n", 1},
      {"# One\n\n[l]\n\n# Two\n\n[l]:\n/x\n", 1},
  };
  for (const Case& c : cases) expect_as_whole(c.markdown, c.runs);
}

// Random texts of blocks, open code fences and raw HTML among them, cut wherever they can be.
TEST(MarkdownRunsTest, RandomTextsParseInRunsAsAWhole) {
  static const char* const kBlocks[] = {
      "# Chapter {#c}",
      "#",
      "# *Em* title",
      "## Section",
      "para *em* `code` ~~x~~",
      "```",
      "~~~",
      "````",
      "```cpp",
      "<pre>",
      "</pre>",
      "<!--",
      "-->",
      "<div>",
      "</div>",
      "<script>",
      "</script>",
      "- item",
      "  continued",
      "1. one",
      "> quote",
      "> ```",
      "    indented",
      "| a | b |\n|---|---|\n| 1 | 2 |",
      "Setext\n---",
      "***",
      "\t# tab",
      "text <span>x</span>",
      "- [x] done",
      "# {.chapter-marker}",
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    const int blocks = 1 + static_cast<int>(rng() % 14);
    for (int b = 0; b < blocks; ++b) {
      text += kBlocks[rng() % std::size(kBlocks)];
      text += rng() % 4 == 0 ? "\n" : "\n\n";
    }
    expect_as_whole(text, 0);
    if (HasFailure()) break;
  }
}

TEST(MarkdownRunsTest, RunsAreAtLeastTheLeastSize) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "# Chapter\n\n" + std::string(90, 'x') + "\n\n";
  EXPECT_EQ(in_runs(text, 1).runs, 80);
  EXPECT_EQ(in_runs(text, 1000).runs, 4);
  EXPECT_EQ(in_runs(text, text.size()).runs, 1);
  EXPECT_EQ(in_runs(text, 1000).html, whole(text).html);
}

TEST(MarkdownRunsTest, StopsWhenAsked) {
  int seen = 0;
  EXPECT_FALSE(parse_in_runs(
      "# A\n\n# B\n\n# C\n", [&](Document&) { return ++seen < 2; }, 1));
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(parse_in_runs("", [](Document& run) { return run.block_count() == 0; }));
}

}  // namespace
}  // namespace platform::markdown
