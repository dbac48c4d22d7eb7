// Chapter marks as the PDF conversion writes them, read by the Markdown road.

#include <gtest/gtest.h>

#include "quirewright/ebook_processor.h"
#include "quirewright/src/epub_generator.h"
#include "quirewright/tests/book_testing.h"

namespace quirewright::epub_generator {
namespace {

using testing::member;
using testing::read_members;
using testing::ScratchDir;

TEST(MarkdownMarksTest, MarkedHeadingsWithoutASpaceAreChapters) {
  ScratchDir dir;
  // Text before the first marked heading stays as it was written.
  auto md = dir.write("work/content.md",
                      "lead *text*\n\n"
                      "#Intro {.chapter-marker epub-type=\"chapter\"}\n\ntext\n\n"
                      "##Aside {style=\"display:none\" .unlisted}\n\nmore\n\n"
                      "#2024 {.unlisted}\n\n"
                      "```sh\n#not {.unlisted}\n```\n\n"
                      "#Second {.chapter-marker epub-type=\"chapter\"}\n\nend\n\n"
                      "#plain hashtag\n");
  auto path =
      ebook_processor::convert_markdown_to_epub(md, "Marks", "marks.epub", true, dir.path() / "o");
  ASSERT_TRUE(path) << path.error().text();

  const std::string nav = member(*path, "OEBPS/nav.xhtml");
  EXPECT_NE(nav.find(">Intro<"), std::string::npos) << nav;
  EXPECT_NE(nav.find(">Second<"), std::string::npos) << nav;
  EXPECT_EQ(nav.find("Aside"), std::string::npos) << nav;
  EXPECT_EQ(nav.find("2024"), std::string::npos) << nav;

  std::string chapters;
  for (const auto& [name, data] : read_members(*path)) {
    if (name.starts_with("OEBPS/chapter_")) chapters += data;
  }
  EXPECT_NE(chapters.find("Aside</h2>"), std::string::npos) << chapters;
  EXPECT_NE(chapters.find("style=\"display:none\""), std::string::npos) << chapters;
  EXPECT_NE(chapters.find("epub:type=\"chapter\""), std::string::npos) << chapters;
  EXPECT_NE(chapters.find("#not {.unlisted}"), std::string::npos) << "code stays code";
  EXPECT_NE(chapters.find("<p>#plain hashtag</p>"), std::string::npos) << "unmarked stays text";
  EXPECT_NE(chapters.find("<p>lead <em>text</em></p>"), std::string::npos) << chapters;
  EXPECT_EQ(chapters.find("{.unlisted}</h"), std::string::npos) << chapters;
  EXPECT_EPUBCHECK_CLEAN(*path);
}

}  // namespace
}  // namespace quirewright::epub_generator
