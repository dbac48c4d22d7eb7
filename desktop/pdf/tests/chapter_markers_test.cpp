#include "pdf/chapter_markers.h"

#include <gtest/gtest.h>

#include "pdf/chapter_selector.h"

namespace tomeweave::pdf::pdf {
namespace {

using chapter_selector::HeadingLine;
using chapter_selector::page_first_heading;
using chapter_selector::parse_heading_line;
using chapter_selector::select_page_first_headings;
using mistral_ocr::MistralPage;

TEST(ChapterSelectorTest, HeadingLinesAndPageFirstHeadings) {
  EXPECT_EQ(parse_heading_line("  #Intro  "), (HeadingLine{"#Intro", "Intro", 1}));
  EXPECT_EQ(parse_heading_line("##### Five"), (HeadingLine{"##### Five", "Five", 5}));
  for (std::string_view not_heading : {"###### Six", "###", "text # not", ""}) {
    EXPECT_EQ(parse_heading_line(not_heading), std::nullopt) << not_heading;
  }

  struct Case {
    std::string page;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {"\n\n  # Chapter One\r\ntext", "# Chapter One"},
      {"### Three\n", "### Three"},
      {"#### Four\ntext", std::nullopt},
      {"Some text\n# Later", std::nullopt},
      {"   \n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    auto heading = page_first_heading(MistralPage{0, c.page, {}});
    EXPECT_EQ(heading ? std::optional<std::string>(heading->line) : std::nullopt, c.line);
  }
  std::vector<MistralPage> pages{{0, "# A\nx", {}}, {1, "text", {}}, {2, "## B", {}}};
  auto selected = select_page_first_headings(pages);
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0].line, "# A");
  EXPECT_EQ(selected[1].line, "## B");
}

std::vector<HeadingLine> selected(std::initializer_list<std::string> lines) {
  std::vector<HeadingLine> out;
  for (const auto& line : lines) out.push_back(*parse_heading_line(line));
  return out;
}

TEST(InjectHiddenChapterMarkersTest, MarksChaptersAndUnlistsTheRest) {
  struct Case {
    std::string name;
    std::string in;
    std::vector<HeadingLine> headings;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"selected", "# Introduction\n", selected({"# Introduction"}),
       "# Introduction {.chapter-marker epub-type=\"chapter\"}\n"},
      {"selected, unlisted removed", "## Methods {#methods .unlisted}",
       selected({"## Methods {#methods .unlisted}"}),
       "## Methods {#methods .chapter-marker epub-type=\"chapter\"}"},
      {"selected with its own epub-type", "## Results {epub-type=\"part\"}",
       selected({"## Results {epub-type=\"part\"}"}),
       "## Results {epub-type=\"part\" .chapter-marker}"},
      {"not selected", "### Details\n", selected({"# X"}), "### Details {.unlisted}\n"},
      {"not selected with a list", "### Details {#d}", selected({"# X"}),
       "### Details {#d .unlisted}"},
      {"braces always read as a list", "# Set {a, b}", selected({"# X"}), "# Set {a, b .unlisted}"},
      {"selected twice, found three times", "# A\n# A\n# A\n", selected({"# A", "# A"}),
       "# A {.chapter-marker epub-type=\"chapter\"}\n# A {.chapter-marker epub-type=\"chapter\"}\n"
       "# A {.unlisted}\n"},
      {"a lone # stays", "#\ntext\n", selected({"# X"}), "#\ntext\n"},
      {"trailing white space stays after the brace", "# A  \r\n", selected({"# A"}),
       "# A {.chapter-marker epub-type=\"chapter\"}  \r\n"},
      {"hidden style goes on a chapter, stays on the unlisted",
       "# A {style=\"display:none\"}\n# B {style=\"display:none\"}",
       selected({"# A {style=\"display:none\"}"}),
       "# A {.chapter-marker epub-type=\"chapter\"}\n# B {style=\"display:none\" .unlisted}"},
      {"a hashtag line counts as a heading", "#2024\n", selected({"# X"}), "#2024 {.unlisted}\n"},
      {"fenced code is code", "```sh\n# comment\n#include <x>\n```\n# A\n", selected({"# A"}),
       "```sh\n# comment\n#include <x>\n```\n# A {.chapter-marker epub-type=\"chapter\"}\n"},
      {"no headings, no change", "# A\n", {}, "# A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inject_hidden_chapter_markers(c.in, c.headings), c.out);
  }
}

}  // namespace
}  // namespace tomeweave::pdf::pdf
