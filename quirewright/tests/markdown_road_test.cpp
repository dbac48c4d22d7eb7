#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string_view>

#include "platform/html/dom.h"
#include "platform/html/xhtml.h"
#include "platform/images/tests/image_fixtures.h"
#include "platform/log/log.h"
#include "quirewright/ebook_processor.h"
#include "quirewright/src/ebook_processor_log.h"
#include "quirewright/src/markdown_road.h"
#include "quirewright/tests/book_testing.h"

namespace quirewright::epub_generator {
namespace {

namespace fixtures = platform::images::testing;
using testing::member;
using testing::read_members;
using testing::ScratchDir;

// The <title> of every chapter document, in order.
std::vector<std::string> document_titles(const std::filesystem::path& book) {
  std::vector<std::string> out;
  for (const auto& [name, data] : read_members(book)) {
    if (!name.starts_with("OEBPS/chapter_")) continue;
    std::size_t open = data.find("<title>") + 7;
    out.push_back(data.substr(open, data.find("</title>") - open));
  }
  return out;
}

TEST(SplitByH1Test, Cases) {
  struct Case {
    const char* markdown;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {"# One\n\ntext\n\n# Two\n\nmore\n", {"One", "Two"}},
      {"Intro\n\n# One\n\nBody\n", {"Chapter 1", "One"}},
      {"## Only second level\n\ntext\n", {"Chapter 1"}},
      {"", {"Content"}},
      {"   \n\n", {"Content"}},
      {"# `main` loop\n", {" loop"}},
      {"# One\n\n# ![](a.png)\n\nx\n", {"One", "Chapter 2"}},
      {"# A {.unlisted}\n\n> # quoted\n\n- # listed\n", {"A"}},
      {"```\n# not a heading\n```\n\n# Real\n", {"Chapter 1", "Real"}},
  };
  for (const Case& c : cases) {
    std::vector<Chapter> chapters = split_by_h1(c.markdown);
    std::vector<std::string> titles;
    for (const Chapter& ch : chapters) {
      titles.push_back(ch.title);
      EXPECT_EQ(ch.level, 1);
    }
    EXPECT_EQ(titles, c.titles) << c.markdown;
  }
  auto chapters = split_by_h1("# One\n\ntext\n\n# Two\n");
  EXPECT_EQ(platform::html::write_xhtml(chapters[0].content.unpack().root()),
            "<h1>One</h1>\n<p>text</p>\n");
  EXPECT_EQ(platform::html::write_xhtml(chapters[1].content.unpack().root()), "<h1>Two</h1>\n");
  EXPECT_EQ(platform::html::write_xhtml(split_by_h1("")[0].content.unpack().root()), "");
}

// The chapters of a text the road takes over, which goes back to the system as it is read, are
// the chapters of the same text read where it stands, for every way a text is cut: the text is
// never read again where it has gone, whether it is cut by markers, read twice (it names the
// marker only in code), parsed whole (it defines a link reference) or cut where code holds
// heading-like lines. The texts are long enough to let go of many steps.
TEST(MarkdownChaptersOfTaken, AreTheChaptersOfTheTextReadWhereItStands) {
  auto body = [](int n) {
    return fmt::format(
        "Text of part {0} with *emphasis*, `code` and a [link](#p{0}).\n\n"
        "- an item\n- another, with **weight**\n\n"
        "```\n# not a heading {0}\n\nplain code\n```\n\n"
        "| a | b |\n|---|---|\n| {0} | x |\n\n> a quote of {0}\n\n",
        n);
  };
  auto text = [&](auto heading) {
    std::string out;
    for (int n = 0; out.size() < 640 * 1024; ++n) out += heading(n) + body(n);
    return out;
  };
  struct Shape {
    const char* name;
    std::string markdown;
  };
  const std::string late = text([](int n) {
    return n < 800 ? fmt::format("# Plain {}\n\n", n)
                   : fmt::format("## Marked {} {{.chapter-marker}}\n\n", n);
  });
  std::string in_code_only = text([](int n) { return fmt::format("# Plain {}\n\n", n); });
  in_code_only += "```\n# x {.chapter-marker}\n```\n";
  std::string with_reference = text([](int n) { return fmt::format("# Plain {}\n\n", n); });
  with_reference += "[p1]: #p1\n";
  std::string open_fence = text([](int n) { return fmt::format("# Plain {}\n\n", n); });
  open_fence.insert(open_fence.size() / 3, "\n\n````\n" +
                                               text([](int n) {
                                                 return fmt::format("# inside {}\n\n", n);
                                               }).substr(0, 200 * 1024) +
                                               "\n````\n\n");
  const Shape shapes[] = {
      {"first-level headings", text([](int n) { return fmt::format("# Plain {}\n\n", n); })},
      {"markers from the start",
       text([](int n) { return fmt::format("#Marked {} {{.chapter-marker}}\n\n", n); })},
      {"markers only late", late},
      {"the marker named only in code", in_code_only},
      {"a link reference", with_reference},
      {"a fence over many runs", open_fence},
  };
  for (const Shape& shape : shapes) {
    const std::vector<Chapter> expected = markdown_chapters(shape.markdown);
    const std::vector<Chapter> taken = markdown_chapters_of_taken(shape.markdown);
    ASSERT_EQ(taken.size(), expected.size()) << shape.name;
    ASSERT_GT(expected.size(), 1u) << shape.name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(taken[i].title, expected[i].title) << shape.name << " " << i;
      ASSERT_EQ(taken[i].level, expected[i].level) << shape.name << " " << i;
      ASSERT_EQ(platform::html::write_xhtml(taken[i].content.unpack().root()),
                platform::html::write_xhtml(expected[i].content.unpack().root()))
          << shape.name << " " << i;
    }
  }
}

// A marked heading the road opens ends its paragraph there, so the line the text read as that
// paragraph's next one begins the next paragraph: it stays that text, however it is indented
// and whatever it starts with, and never becomes code. Below a blank line, indented code stays.
TEST(MarkdownChapters, TheLineAfterAnOpenedHeadingStaysText) {
  auto chapters_html = [](std::string_view markdown) {
    std::string html;
    for (const Chapter& chapter : markdown_chapters(markdown)) {
      html += platform::html::write_xhtml(chapter.content.unpack().root());
    }
    return html;
  };
  struct Case {
    const char* next;
    const char* paragraph;
  };
  const Case cases[] = {
      {"    indented", "<p>indented</p>"},
      {"\tby a tab", "<p>by a tab</p>"},
      {"  \t  mixed", "<p>mixed</p>"},
      {"    first\n        second", "<p>first\nsecond</p>"},
      {"    ```not a fence\ntext", "<p>```not a fence\ntext</p>"},
      {"    ~~~\ntext", "<p>~~~\ntext</p>"},
      {"    > not a quote", "<p>&gt; not a quote</p>"},
      {"    - not an item", "<p>- not an item</p>"},
      {"    + not an item", "<p>+ not an item</p>"},
      {"    * not an item", "<p>* not an item</p>"},
      {"    2. not an item", "<p>2. not an item</p>"},
      {"    1) not an item", "<p>1) not an item</p>"},
      {"    2024 stays a number", "<p>2024 stays a number</p>"},
      {"    # not a heading", "<p># not a heading</p>"},
      {"    ***", "<p>***</p>"},
      {"    _ _ _", "<p>_ _ _</p>"},
      {"    [a]: /not-a-definition", "<p>[a]: /not-a-definition</p>"},
      {"    *emphasis* and [a link](#x)", "<p><em>emphasis</em> and <a href=\"#x\">a link</a></p>"},
      {"  two spaces", "<p>two spaces</p>"},
      {"[1]: see notes", "<p>[1]: see notes</p>"},
      {"2. second", "<p>2. second</p>"},
      {"1.", "<p>1.</p>"},
      {"<b>\n*emph*", "<em>emph</em>"},
      {"</span>\n*emph*", "<em>emph</em>"},
      {"*", "<p>*</p>"},
      {"[1]: https://example.com/notes", "<p>[1]: https://example.com/notes</p>"},
      {"| a | b |\n|---|---|", "<table>"},
      {"1. first", "<ol>\n<li>first</li>"},
      {"- item", "<ul>\n<li>item</li>"},
      {"> quote", "<blockquote>"},
  };
  for (const Case& c : cases) {
    const std::string html = chapters_html(fmt::format("#Title {{.chapter-marker}}\n{}\n", c.next));
    EXPECT_NE(html.find(c.paragraph), std::string::npos) << c.next << "\n" << html;
    EXPECT_EQ(html.find("<pre"), std::string::npos) << c.next << "\n" << html;
    EXPECT_EQ(html.find("{.chapter-marker}"), std::string::npos) << c.next << "\n" << html;
  }
  // Code the text holds below the heading stays code: after a blank line, and below a marked
  // line that an underline makes a heading already.
  // A lone carriage return ends a line as a line feed does: the marked line is only what
  // stands before it, and the tab-indented line after it is no part of the heading.
  EXPECT_EQ(chapters_html("#Title {.chapter-marker}\r\tcode\n").find("<pre"), std::string::npos);
  EXPECT_EQ(chapters_html("#Title {.chapter-marker}\r\n    text\r\n").find("<pre"),
            std::string::npos);
  EXPECT_NE(chapters_html("#a\r\tb {.chapter-marker}\n").find("<p>#a"), std::string::npos);
  for (const char* markdown :
       {"#Title {.chapter-marker}\n\n    code\n", "#Title {.chapter-marker}\n===\n    code\n",
        "#Title {.chapter-marker}\n---\n    code\n"}) {
    const std::string html = chapters_html(markdown);
    EXPECT_NE(html.find("<pre><code>code\n</code></pre>"), std::string::npos) << html;
  }
  // A marked line among the lines of an underlined heading's text leaves that heading whole.
  for (const char* markdown :
       {"text\n#Title {.chapter-marker}\nmore\n---\n", "text\n#Title {.chapter-marker}\n===\n"}) {
    const std::string html = chapters_html(markdown);
    EXPECT_EQ(html.find("<p>"), std::string::npos) << html;
    EXPECT_NE(html.find("text\n#Title"), std::string::npos) << html;
  }
}

class MarkdownRoadTest : public ::testing::Test {
 protected:
  Result<std::string> convert(const std::string& markdown, bool formulas = true,
                              const EpubOptions& options = {}) {
    auto md = dir_.write("work/content.md", markdown);
    return convert_markdown_to_epub_with_options(md, "Book", "book.epub", formulas,
                                                 dir_.path() / "out", options);
  }
  ScratchDir dir_;
};

TEST_F(MarkdownRoadTest, MarkerSplitUsesMarkedHeadingsOnly) {
  auto path = convert(
      "Preface\n\n## Part A {.chapter-marker}\n\ntext\n\n# Title {.unlisted}\n\n"
      "### Part B {.chapter-marker}\n\nend\n");
  ASSERT_TRUE(path) << path.error().text();
  // The untitled preface's document is titled by the book.
  EXPECT_EQ(document_titles(*path), (std::vector<std::string>{"Book", "Part A", "Part B"}));
  EXPECT_NE(member(*path, "OEBPS/chapter_002.xhtml").find("<h1 class=\"unlisted\">Title</h1>"),
            std::string::npos);
  std::string nav = member(*path, "OEBPS/nav.xhtml");
  EXPECT_EQ(nav.find("chapter_001.xhtml"), std::string::npos);
  EXPECT_NE(nav.find("<li><a href=\"chapter_002.xhtml\">Part A</a>\n        <ol>\n"
                     "          <li><a href=\"chapter_003.xhtml\">Part B</a></li>"),
            std::string::npos)
      << nav;
}

// Each chapter is parsed once after it is rendered, whether the renderer's markup is plain or
// carries raw HTML that needs the full parser; the book writes that tree without parsing again.
TEST_F(MarkdownRoadTest, EachChapterIsParsedOnce) {
  const std::size_t before = platform::html::parse_count();
  auto path = convert(
      "# One\n\nText with *emphasis* and [a link](#two).\n\n# Two {#two}\n\n"
      "<div class=\"x\"><p>raw <b>html</div>\n\n# Three\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(platform::html::parse_count() - before, 3u);
  EXPECT_NE(member(*path, "OEBPS/chapter_001.xhtml").find("href=\"chapter_002.xhtml#two\""),
            std::string::npos);
}

TEST_F(MarkdownRoadTest, StylesheetFormulaBlock) {
  auto with = convert("# A\n", true, {.custom_css = "p{}"});
  ASSERT_TRUE(with);
  std::string css = member(*with, "OEBPS/stylesheet.css");
  EXPECT_EQ(css, get_default_stylesheet() + "\n\n/* Math formula styles */\n" +
                     formula_stylesheet_block() + "\n\n/* Additional styles */\np{}");
  EXPECT_TRUE(formula_stylesheet_block().starts_with(
      "\n/* ---- Block-level (display) formulas ---- */\nimg.math-display {\n"));
  EXPECT_TRUE(formula_stylesheet_block().ends_with("    height: 1em;\n}\n"));

  auto without = convert("# A\n", false);
  ASSERT_TRUE(without);
  EXPECT_EQ(member(*without, "OEBPS/stylesheet.css"), get_default_stylesheet());
}

TEST_F(MarkdownRoadTest, EmptyFileAndFailures) {
  auto empty = convert("");
  ASSERT_TRUE(empty) << empty.error().text();
  auto names = read_members(*empty);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const auto& m) { return m.first.ends_with(".xhtml"); }),
            3);  // title page, "Content", navigation

  auto missing = convert_markdown_to_epub_with_options(dir_.path() / "none.md", "B", "b.epub", true,
                                                       dir_.path() / "out2", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ConverterError::Kind::File);
  EXPECT_TRUE(missing.error().message().starts_with("Failed to read markdown file: "));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out2"));

  auto invalid = convert("bad \xFF byte");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message().starts_with("Failed to read markdown file: "));
}

TEST_F(MarkdownRoadTest, RawHtmlReachesTheBookWithoutActiveContent) {
  auto path = convert(
      "# A\n\n<div class=\"math-block-row\"><img class=\"math-display\" src=\"m.png\" "
      "onload=\"x()\" alt=\"f\"/><span class=\"eq-num\">(1)</span></div>\n\n"
      "<script>steal()</script>\n\n[link](javascript:alert(1))\n");
  ASSERT_TRUE(path);
  std::string chapter = member(*path, "OEBPS/chapter_001.xhtml");
  EXPECT_EQ(chapter.find("script"), std::string::npos) << chapter;
  EXPECT_EQ(chapter.find("onload"), std::string::npos);
  EXPECT_EQ(chapter.find("javascript"), std::string::npos);
  EXPECT_NE(chapter.find("<span class=\"eq-num\">(1)</span>"), std::string::npos);
}

TEST_F(MarkdownRoadTest, EpubcheckOnEverySplitCase) {
  dir_.write_bytes("work/math_images/f1.png", fixtures::png(20, 6));
  dir_.write_bytes("work/images/p1.webp", fixtures::webp(10, 10));
  auto path = convert(
      "Preface with **bold**, ~~struck~~ and a ![formula](math_images/f1.png).\n\n"
      "# Ignored split {.x}\n\n"
      "## Part A {.chapter-marker}\n\n"
      "| a | b |\n|:--|--:|\n| 1 | 2 |\n\n"
      "- [x] done\n- [ ] open\n\n"
      "```cpp\nint main() { return 0; }\n```\n\n"
      "<div class=\"math-block-row\"><img class=\"math-display fill\" src=\"math_images/f1.png\" "
      "alt=\"x\"/><span class=\"eq-num\">(1)</span></div>\n\n"
      "#### Part B & \\<C\\> {.chapter-marker}\n\n![page](images/p1.webp)\n\n"
      "# Part C {.chapter-marker}\n\n> quote\n");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EPUBCHECK_CLEAN(*path);

  auto plain =
      convert("Intro\n\n# One\n\nBody\n\n# ![](math_images/f1.png)\n\n# Two\n\n### Deep\n");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EPUBCHECK_CLEAN(*plain);
}

// Raw HTML passes the Markdown renderer as written, so whatever a page or an editor wrote
// reaches the writer: obsolete and unknown elements, presentational attributes, values not of
// their type, metadata and media where a chapter cannot hold them. Each snippet becomes one
// chapter of one book; the book must validate and every snippet's words must still be read.
TEST_F(MarkdownRoadTest, HostileRawHtmlStillGivesAValidBook) {
  struct Case {
    const char* html;
    const char* shown;  // text a reader must still find
  };
  const Case cases[] = {
      {"<font color=\"red\" face=\"Arial\" size=\"+1\">fontword</font>", "fontword"},
      {"<center>centerword</center> <tt>ttword</tt> <big>bigword</big> <strike>strikeword</strike>",
       "strikeword"},
      {"<marquee behavior=\"alternate\">marqueeword</marquee><blink>blinkword</blink>"
       "<nobr>nobrword</nobr><acronym title=\"t\">acronymword</acronym>",
       "acronymword"},
      {"<my-widget foo=\"bar\">customword</my-widget>", "customword"},
      {"<style>p { color: red }</style><title>Inner</title><meta name=\"x\" content=\"y\">"
       "<link rel=\"stylesheet\" href=\"x.css\"><base href=\"https://e.org/\">metaword",
       "metaword"},
      {"<p align=\"center\" bgcolor=\"#fff\" width=\"100px\">alignword</p>"
       "<div align=\"right\" nowrap>divword</div><hr noshade size=\"2\" width=\"50%\">"
       "<br clear=\"all\">",
       "alignword"},
      {"<table border=\"1\" cellpadding=\"2\" cellspacing=\"0\" bgcolor=\"#eee\" width=\"100px\" "
       "summary=\"s\" align=\"center\"><tr valign=\"top\"><td width=\"50\" height=\"10\" "
       "nowrap bgcolor=\"red\" colspan=\"x\" rowspan=\"-1\" scope=\"row\">cellword</td>"
       "<th scope=\"sideways\" abbr=\"a\" axis=\"b\">headword</th></tr></table>",
       "cellword"},
      {"<img src=\"https://e.org/a.png\" width=\"100px\" height=\"auto\" border=\"0\" "
       "align=\"left\" hspace=\"4\" alt=\"imageword\">",
       "imageword"},
      {"<img alt=\"nosrcword\">", "nosrcword"},
      {"<time datetime=\"yesterday\">timeword</time> <time datetime=\"2024-02-30\">feb</time> "
       "<time datetime=\"2024-02-29T10:00Z\">leap</time> <del datetime=\"10:00\">delword</del>",
       "delword"},
      {"<ol start=\"abc\" type=\"disc\" compact><li value=\"x\">startword</li></ol>"
       "<ul type=\"square\"><li type=\"circle\">ulword</li></ul>",
       "startword"},
      {"<map name=\"m\"><area shape=\"rect\" coords=\"0,0,1,1\" href=\"#\" alt=\"a\">mapword</map>"
       "<area href=\"#x\" alt=\"loose\">",
       "mapword"},
      {"<audio src=\"song.mp3\" controls></audio><video src=\"v.mp4\" width=\"10\">"
       "<source src=\"v.webm\" type=\"video/webm\"><track src=\"t.vtt\">videoword</video>"
       "<picture><source srcset=\"a.webp\"><img src=\"https://e.org/p.jpg\" alt=\"pictureword\">"
       "</picture>",
       "videoword"},
      {"<li>looseitem</li><dt>loneterm</dt><dd>lonedef</dd><figcaption>lonecaption</figcaption>"
       "<summary>lonesummary</summary><rt>lonert</rt>",
       "lonedef"},
      {"<span><div>blockinspan</div><ul><li>listinspan</li></ul></span>"
       "<p><em><table><tr><td>tableinem</td></tr></table></em></p>",
       "tableinem"},
      {"<header><header>innerheader</header><footer>innerfooter</footer></header>"
       "<a href=\"#a\"><a href=\"#b\">nestedlink</a></a><main>mainword</main>",
       "innerfooter"},
      {"<form action=\"/x\" method=\"post\"><fieldset><legend>legendword</legend>"
       "<label for=\"n\">labelword</label><input type=\"email\" id=\"n\" required>"
       "<input checked><input type=\"checkbox\" checked=\"yes\"><select><option>optionword"
       "</option></select><textarea>areaword</textarea><button type=\"submit\">buttonword"
       "</button></fieldset></form>",
       "buttonword"},
      {"<p dir=\"sideways\" lang=\"english please\" tabindex=\"x\" hidden=\"false\" "
       "contenteditable=\"true\" role=\"bogus\" aria-hidden=\"maybe\" itemprop=\"x\">attrword</p>"
       "<bdo>bdoword</bdo><details open=\"no\"><summary>s</summary>detailsword</details>",
       "detailsword"},
      {"<canvas width=\"10\">canvasword</canvas><noscript><p>noscriptword</p></noscript>"
       "<applet code=\"x\">appletword</applet><dialog open>dialogword</dialog>"
       "<hgroup><h2>hgroupword</h2></hgroup><data value=\"1\">dataword</data>",
       "hgroupword"},
      {"<table><tr><th><h2>thheading</h2></th></tr></table><dl><dt><h3>dtheading</h3></dt>"
       "<dd>d</dd></dl><address><header>addressheader</header></address>",
       "thheading"},
      {"<p lang=\"en\" xml:lang=\"fr\" xml:space=\"sometimes\">langword</p>", "langword"},
      {"<details>nosummary</details><figure><p>a</p><figcaption>midcaption</figcaption><p>b</p>"
       "</figure><dfn><dfn>dfnword</dfn></dfn><p style=\"color: red; }{ bad\">styleword</p>",
       "midcaption"},
  };
  std::string markdown;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    markdown += fmt::format("# Case {}\n\n{}\n\n", i + 1, cases[i].html);
  }
  auto path = convert(markdown);
  ASSERT_TRUE(path) << path.error().text();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string chapter = member(*path, fmt::format("OEBPS/chapter_{:03}.xhtml", i + 1));
    EXPECT_NE(chapter.find(cases[i].shown), std::string::npos) << cases[i].html << "\n" << chapter;
  }
  EXPECT_EPUBCHECK_CLEAN(*path);
}

// True when `text` is digits, a point and exactly two digits ("0.01", "12.34").
// The resident memory's peak above what it was when this was made.
struct PeakGrowth {
  PeakGrowth() {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts anew from here
    start = megabytes("VmRSS:");
  }
  static double megabytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
    }
    return 0;
  }
  double growth() const { return megabytes("VmHWM:") - start; }
  double start = 0;
};

// The PDF conversion marks its chapter headings, and a marked text was parsed whole: the
// renderer's tree of a text is many times its size, and a 110 MB book of printed pages peaked
// at 5.4 GB. It is read a run at a time like any other, its chapters made as it is read.
TEST_F(MarkdownRoadTest, AMarkedTextIsReadARunAtATime) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer keeps freed memory aside, so the peak says nothing here";
#endif
  std::string markdown;
  std::size_t pages = 0;
  for (; markdown.size() < (24u << 20); ++pages) {
    markdown += fmt::format("# Page {} {{.chapter-marker epub-type=\"chapter\"}}\n\n", pages);
    for (int block = 0; block < 40; ++block) {
      markdown += fmt::format(
          "## Section {} {{.unlisted}}\n\nThe **measured** values agree with the *model* within "
          "the `stated` error, see [the note](#n{}).\n\n- first item\n- second *item*\n  - "
          "nested\n\n| a | b |\n|---|---|\n| 1 | {} |\n\n> A quoted remark\n> on two lines.\n\n",
          block, block, pages);
    }
  }
  const double text_mb = static_cast<double>(markdown.size()) / (1 << 20);
  const PeakGrowth peak;
  auto path = convert_markdown_text_to_epub_with_options(
      std::move(markdown), dir_.path(), "Book", "book.epub", true, dir_.path() / "out", {});
  const double growth = peak.growth();
  ASSERT_TRUE(path) << path.error().text();
  std::cout << "a marked text of " << text_mb << " MiB peaked " << growth << " MiB above the "
            << peak.start << " MiB before it\n";
  // The chapters wait for the book packed, about the size of their markup, which for this text
  // is about twice the text; the tree of the whole text alone would be many times that.
  EXPECT_LT(growth, 4 * text_mb);
  EXPECT_EQ(document_titles(*path).size(), pages);
}

bool two_decimals(std::string_view text) {
  const auto point = text.find('.');
  if (point == 0 || point == std::string_view::npos || text.size() != point + 3) return false;
  const auto digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
  };
  return digits(text.substr(0, point)) && digits(text.substr(point + 1));
}

TEST(ConvertMarkdownToEpubTest, CompletionLineGivesSecondsWithTwoDecimals) {
  const std::pair<double, const char*> cases[] = {
      {1.2345, "1.23"}, {0.004, "0.00"}, {0.25, "0.25"}, {12.5, "12.50"}, {0.0, "0.00"}};
  for (const auto& [seconds, shown] : cases) {
    EXPECT_EQ(ebook_processor::completion_message(std::chrono::duration<double>(seconds)),
              fmt::format("EPUB generation completed in {} seconds", shown));
  }
}

TEST(ConvertMarkdownToEpubTest, WritesTheBookAndLogsItsTimeWithTwoDecimals) {
  ScratchDir dir;
  auto md = dir.write("content.md", "# One\n\ntext\n");
  platform::log::Options log_options;
  log_options.to_stdout = false;
  log_options.file = dir.path() / "timing.log";
  ASSERT_TRUE(platform::log::attach(log_options));
  auto path = ebook_processor::convert_markdown_to_epub(md, "T", "T.epub", true, dir.path() / "o");
  platform::log::detach();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, (dir.path() / "o" / "T.epub").string());
  EXPECT_NE(member(*path, "OEBPS/stylesheet.css").find("/* Math formula styles */"),
            std::string::npos);

  std::ifstream in(dir.path() / "timing.log");
  std::string line;
  std::string seconds;
  const std::string lead = "EPUB generation completed in ";
  while (std::getline(in, line)) {
    const auto at = line.find(lead);
    if (at == std::string::npos || !line.ends_with(" seconds")) continue;
    seconds = line.substr(at + lead.size(), line.size() - at - lead.size() - 8);
  }
  EXPECT_TRUE(two_decimals(seconds)) << "logged time: \"" << seconds << "\"";
}

}  // namespace
}  // namespace quirewright::epub_generator
