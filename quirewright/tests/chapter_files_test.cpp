#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/html/dom.h"
#include "quirewright/ebook_processor.h"
#include "quirewright/src/chapter_files.h"
#include "quirewright/tests/book_testing.h"
#include "quirewright/tests/zip_archive.h"
#include "tests/support/scratch_folder.h"

namespace quirewright {
namespace {

namespace fs = std::filesystem;

using tomeweave::testing::read_file;

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// One member of a ZIP archive, or nullopt when it is missing.
std::optional<std::string> zip_member(const fs::path& archive, const std::string& name) {
  int error = 0;
  zip_archive::Archive zip(zip_open(archive.c_str(), ZIP_RDONLY, &error));
  if (!zip) return std::nullopt;
  std::optional<std::string> out;
  zip_stat_t stat;
  if (zip_stat(zip.get(), name.c_str(), 0, &stat) == 0) {
    if (zip_archive::File file(zip_fopen(zip.get(), name.c_str(), 0)); file) {
      std::string data(stat.size, '\0');
      zip_fread(file.get(), data.data(), stat.size);
      out = std::move(data);
    }
  }
  return out;
}

class ChapterFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("chapter_files_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path chapter(const std::string& name, std::string_view html) {
    fs::path path = root_ / "work" / name;
    write_file(path, html);
    return path;
  }

  fs::path out() const { return root_ / "out"; }

  fs::path root_;
};

TEST_F(ChapterFiles, EmptyListWritesNothing) {
  auto merged = ebook_processor::convert_multiple_html_to_epub({}, "T", "T.epub", out());
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), ConverterError::file("No HTML inputs provided"));
  auto direct =
      epub_generator::convert_html_files_to_epub_with_options({}, "T", "T.epub", out(), {});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), ConverterError::file("No HTML inputs provided"));
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(ChapterFiles, FirstPathWithoutParentIsRefusedByEachFunctionInItsOwnWords) {
  auto merged = ebook_processor::convert_multiple_html_to_epub({"/"}, "T", "T.epub", out());
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), "Could not get parent directory");
  auto direct =
      epub_generator::convert_html_files_to_epub_with_options({""}, "T", "T.epub", out(), {});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "Could not get HTML file directory");
}

TEST_F(ChapterFiles, MergedPreviewJoinsBodiesAndBookHoldsEveryChapter) {
  std::vector<fs::path> paths = {
      chapter("a.html", "<html><head><title>First</title></head><body class='x'>\n A \n</body>"),
      chapter("b.html", "<title>Second</title><body>B</body>"),
      chapter("c.html", "<title>Third</title><body>C</body>"),
  };
  auto book =
      ebook_processor::convert_multiple_html_to_epub(paths, "Tom & Jerry", "Book.epub", out());
  ASSERT_TRUE(book) << book.error().text();
  EXPECT_EQ(fs::path(*book), out() / "Book.epub");
  EXPECT_EQ(read_file(root_ / "work" / "content.html"),
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n    <meta charset=\"UTF-8\">\n"
            "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
            "    <title>Tom &amp; Jerry</title>\n</head>\n<body>\n"
            "    A \n\n<hr />\nB\n<hr />\nC\n</body>\n</html>");
  auto nav = zip_member(*book, "OEBPS/nav.xhtml");
  ASSERT_TRUE(nav);
  for (const char* title : {"First", "Second", "Third"}) {
    EXPECT_NE(nav->find(title), std::string::npos) << title;
  }
  auto first = zip_member(*book, "OEBPS/chapter_001.xhtml");
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("<p>A</p>"), std::string::npos) << *first;
}

// A file's body is parsed once for the pass through Markdown and its chapter once after it; a
// head that refers to anything is parsed once more for its images.
TEST_F(ChapterFiles, EachFileIsParsedOnceOnEachSideOfThePassThroughMarkdown) {
  std::vector<fs::path> paths = {
      chapter("a.html", "<title>A</title><body><p>a <img src='x.png'></p></body>"),
      chapter("b.html", "<title>B</title><body><p>b</p></body>"),
      chapter("c.html", "<link rel='icon' href='icon.png'><body><p>c</p></body>"),
  };
  const std::size_t before = platform::html::parse_count();
  auto book = ebook_processor::convert_multiple_html_to_epub(paths, "T", "T.epub", out());
  ASSERT_TRUE(book) << book.error().text();
  EXPECT_EQ(platform::html::parse_count() - before, 2u * 3u + 1u);
}

TEST_F(ChapterFiles, FileWithoutBodyIsConvertedWholeAndEndsThePreviewWithTheSeparator) {
  std::vector<fs::path> paths = {chapter("one.html", "<body>A</body>"),
                                 chapter("intro.html", "<p>no body here</p>")};
  auto book = ebook_processor::convert_multiple_html_to_epub(paths, "T", "T.epub", out());
  ASSERT_TRUE(book) << book.error().text();
  std::string merged = read_file(root_ / "work" / "content.html");
  EXPECT_NE(merged.find("    A\n<hr />\n</body>"), std::string::npos) << merged;
  // Without a <title> the file stem names the chapter.
  auto nav = zip_member(*book, "OEBPS/nav.xhtml");
  ASSERT_TRUE(nav);
  EXPECT_NE(nav->find(">intro<"), std::string::npos) << *nav;
  auto second = zip_member(*book, "OEBPS/chapter_002.xhtml");
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("<p>no body here</p>"), std::string::npos);
}

TEST_F(ChapterFiles, EscapedTitleIsEscapedOnlyOnceInTheBook) {
  auto book = ebook_processor::convert_multiple_html_to_epub(
      {chapter("c.html", "<title>1. R&amp;D &lt;beta&gt;</title><body>x</body>")}, "T", "T.epub",
      out());
  ASSERT_TRUE(book) << book.error().text();
  auto nav = zip_member(*book, "OEBPS/nav.xhtml");
  auto doc = zip_member(*book, "OEBPS/chapter_001.xhtml");
  ASSERT_TRUE(nav && doc);
  EXPECT_NE(nav->find("1. R&amp;D &lt;beta&gt;"), std::string::npos) << *nav;
  EXPECT_EQ(nav->find("&amp;amp;"), std::string::npos);
  EXPECT_NE(doc->find("<title>1. R&amp;D &lt;beta&gt;</title>"), std::string::npos) << *doc;
}

TEST_F(ChapterFiles, InvalidUtf8FailsWhileMergingBeforeAnyBookWork) {
  auto book = ebook_processor::convert_multiple_html_to_epub(
      {chapter("ok.html", "<body>ok</body>"), chapter("bad.html", "<body>\xff\xfe</body>")}, "T",
      "T.epub", out());
  ASSERT_FALSE(book);
  EXPECT_EQ(book.error().kind(), ConverterError::Kind::File);
  EXPECT_TRUE(book.error().message().starts_with("Failed to read chapter file: "))
      << book.error().message();
  EXPECT_FALSE(fs::exists(out()));
  EXPECT_FALSE(fs::exists(root_ / "work" / "content.html"));
}

TEST_F(ChapterFiles, ChapterContentIsNormalisedThroughMarkdown) {
  write_file(root_ / "work" / "pic.png", "\x89PNG\r\n\x1a\n");
  auto book = ebook_processor::convert_multiple_html_to_epub(
      {chapter("c.html",
               "<body><p>=-=-=</p><p>a\x07"
               "b\x0B"
               "c\xEF\xBF\xBE"
               "d\xEF\xBF\xBF"
               "e</p>"
               "<script>alert(1)</script><p onclick='x()'>p <a href='javascript:alert(2)'>j</a>"
               "</p><table><tr><th>h</th><th>i</th></tr><tr><td>1</td><td>2</td></tr></table>"
               "<img src='pic.png' alt='P'></body>")},
      "T", "T.epub", out());
  ASSERT_TRUE(book) << book.error().text();
  auto doc = zip_member(*book, "OEBPS/chapter_001.xhtml");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("=-=-="), std::string::npos);
  EXPECT_NE(doc->find("<p>abcde</p>"), std::string::npos) << *doc;
  EXPECT_EQ(doc->find("script"), std::string::npos);
  EXPECT_EQ(doc->find("onclick"), std::string::npos);
  EXPECT_EQ(doc->find("javascript"), std::string::npos);
  EXPECT_NE(doc->find("<th>h</th>"), std::string::npos);
  EXPECT_NE(doc->find("<img src=\"pic.png\" alt=\"P\" />"), std::string::npos) << *doc;
}

TEST_F(ChapterFiles, UnderlinesInsideACodeBlockStayCode) {
  // The converter writes ATX headings itself, so underlines reach the Markdown only inside code,
  // which keeps them, and the blank lines after them, as the page wrote them.
  auto book = ebook_processor::convert_multiple_html_to_epub(
      {chapter("c.html", "<body><pre>Title\n=====\n\n\nSub\n---\nx\n==x</pre></body>")}, "T",
      "T.epub", out());
  ASSERT_TRUE(book) << book.error().text();
  auto doc = zip_member(*book, "OEBPS/chapter_001.xhtml");
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("<code>Title\n=====\n\n\nSub\n---\nx\n==x\n</code>"), std::string::npos)
      << *doc;
}

TEST(SetextToAtx, RewritesProseLinesOnly) {
  struct Case {
    const char* markdown;
    const char* atx;
  };
  const Case cases[] = {
      {"Title\n=====\n\n\nSub\n---\nx\n==x", "# Title\n## Sub\nx\n==x"},
      {"a `x` b\n===\n", "# a `x` b"},
      {"```\n---\n```\n---\n", "```\n---\n```\n---\n"},
      {"    code\n    ---\n", "    code\n    ---\n"},
      {"<div>\n---\n</div>\n", "<div>\n---\n</div>\n"},
      {"text\n===\n```\nx\n```\n", "# text\n```\nx\n```\n"},
      // A row below a line that is no paragraph's underlines nothing: made a heading, the
      // tab-indented line after it would become code.
      {"#\n===\n\ta", "#\n===\n\ta"},
      {"- item\n---\n", "- item\n---\n"},
      {"***\n===\n", "***\n===\n"},
      {"> quote\n===\n", "> quote\n===\n"},
      // A lone carriage return ends a line as a line feed does: the heading's text is the line
      // after it, and the line before it stays a paragraph (made part of an ATX heading, the
      // tab-indented line after the CR would become code). A CR LF is one line break.
      {"i\r\tT\n===", "i\r# \tT"},
      {"i\r\tT\n---\n```\nx\n```\n", "i\r## \tT\n```\nx\n```\n"},
      {"Title\r\n===\r\nx", "# Title\r\nx"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(epub_generator::setext_to_atx(c.markdown), c.atx) << c.markdown;
}

TEST_F(ChapterFiles, ImagesAreCollectedFromTheFilesAsWritten) {
  write_file(root_ / "work" / "icon.png", "\x89PNG\r\n\x1a\n");
  auto book = ebook_processor::convert_multiple_html_to_epub(
      {chapter("c.html", "<head><link rel='icon' href='icon.png'></head><body>x</body>")}, "T",
      "T.epub", out());
  ASSERT_TRUE(book) << book.error().text();
  EXPECT_TRUE(zip_member(*book, "OEBPS/icon.png"));
}

TEST_F(ChapterFiles, AnImageWhoseNameHasASpaceStillEntersTheBook) {
  // The chapter's pass through Markdown writes the address percent-encoded; the file on disk
  // keeps its space.
  write_file(root_ / "work" / "a b.png", "\x89PNG\r\n\x1a\n");
  auto book = ebook_processor::convert_multiple_html_to_epub(
      {chapter("c.html", "<body><p>x</p><img src='a b.png' alt='pic'></body>")}, "T", "T.epub",
      out());
  ASSERT_TRUE(book) << book.error().text();
  EXPECT_TRUE(zip_member(*book, "OEBPS/a b.png"));
}

// However a chapter spells the address of one picture, the book stores it once, and the log
// counts what was stored.
TEST_F(ChapterFiles, ThePicturesCountedAreThePicturesStored) {
  write_file(root_ / "work" / "a b.png", "\x89PNG\r\n\x1a\n");
  fs::create_directories(root_ / "work" / "images");
  write_file(root_ / "work" / "images" / "p.png", "\x89PNG\r\n\x1a\n");
  struct Case {
    std::string body;
    std::size_t stored;
  };
  const std::vector<Case> cases = {
      {"<img src='images/p.png'><img src='./images/p.png'><img src='images/./p.png'>", 1},
      {"<img src='a b.png'><img src='a%20b.png'>", 1},
      {"<img src='images/p.png'><img src='a b.png'>", 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].body);
    std::string log;
    Result<std::string> book = tl::make_unexpected(ConverterError::processing("not run"));
    {
      testing::LogCapture capture;
      book = ebook_processor::convert_multiple_html_to_epub(
          {chapter("c.html", "<body><p>x</p>" + cases[i].body + "</body>")}, "T",
          fmt::format("T{}.epub", i), out());
      log = capture.text();
    }
    ASSERT_TRUE(book) << book.error().text();
    std::size_t stored = 0;
    for (const auto& [name, data] : testing::read_members(*book)) {
      if (name.ends_with(".png")) ++stored;
    }
    EXPECT_EQ(stored, cases[i].stored);
    EXPECT_NE(log.find(fmt::format("Collected {} image resources", stored)), std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace quirewright
