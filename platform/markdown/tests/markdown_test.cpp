#include "platform/markdown/markdown.h"

#include <gtest/gtest.h>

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
      {"# `main` loop\n", "<h1><code>main</code> loop</h1>\n", " loop"},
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

}  // namespace
}  // namespace platform::markdown
