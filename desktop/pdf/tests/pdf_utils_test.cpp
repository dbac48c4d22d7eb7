#include "pdf/pdf_utils.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quirewright/tests/book_testing.h"
#include "tests/support/pdf_fixtures.h"

namespace tomeweave::pdf::pdf_utils {
namespace {

using quirewright::testing::ScratchDir;

namespace fixtures = tests::support::pdf;
using fixtures::Filter;
using fixtures::plain_pdf;

TEST(PdfPageCountTest, GeneratedAndShippedDocuments) {
  ScratchDir dir;
  EXPECT_EQ(get_pdf_page_count(dir.write("one.pdf", plain_pdf(1)).string()), 1u);
  EXPECT_EQ(get_pdf_page_count(dir.write("many.pdf", plain_pdf(300)).string()), 300u);
  // Without its cross-reference table the file is recovered and still counted.
  std::string damaged = plain_pdf(3);
  damaged.erase(damaged.find("xref"), damaged.find("trailer") - damaged.find("xref"));
  EXPECT_EQ(get_pdf_page_count(dir.write("damaged.pdf", damaged).string()), 3u);

  // Documents written by other tools, as Debian's documentation packages ship them.
  struct Shipped {
    const char* path;
    std::uint32_t pages;
  };
  for (const Shipped& doc :
       {Shipped{"/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf", 17},
        Shipped{"/usr/share/doc/libtasn1-doc/libtasn1.pdf", 36}}) {
    if (!std::filesystem::exists(doc.path)) {
      ADD_FAILURE() << doc.path << " is missing (scripts/deps-debian.txt installs it)";
      continue;
    }
    auto count = get_pdf_page_count(doc.path);
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(*count, doc.pages) << doc.path;
  }
}

// The reader's decoders are replaced by bounded ones: documents packed under every filter, row
// predictor and component width they take must still count. Each row of the cross-reference
// data decides where an object is, so a wrong byte loses the catalog.
TEST(PdfPageCountTest, PackedDocumentsUnderEveryFilter) {
  ScratchDir dir;
  struct Case {
    const char* name;
    fixtures::Packing packing;
  };
  using P = fixtures::Predictor;
  const std::vector<Case> cases = {
      {"nothing packed", {7, {}, 0, {}, 0, {}}},
      {"flate, rows as they are", {7, {Filter::Flate}, 0, {Filter::Flate}, 0, {}}},
      {"PNG none", {7, {Filter::Flate}, 0, {}, 0, P{12, 0, 8}}},
      {"PNG sub", {7, {Filter::Flate}, 0, {}, 0, P{12, 1, 8}}},
      {"PNG up", {7, {Filter::Flate}, 0, {}, 0, P{12, 2, 8}}},
      {"PNG average", {7, {Filter::Flate}, 0, {}, 0, P{12, 3, 8}}},
      {"PNG paeth", {7, {Filter::Flate}, 0, {}, 0, P{12, 4, 8}}},
      {"PNG paeth, 16-bit samples", {7, {Filter::Flate}, 0, {}, 0, P{12, 4, 16}}},
      {"TIFF, 8-bit samples", {7, {Filter::Lzw}, 0, {}, 0, P{2, 0, 8}}},
      {"TIFF, 4-bit samples", {7, {Filter::LzwLate}, 0, {}, 0, P{2, 0, 4}}},
      {"TIFF, 16-bit samples", {7, {Filter::RunLength}, 0, {}, 0, P{2, 0, 16}}},
      {"LZW both", {7, {Filter::Lzw}, 0, {Filter::Lzw}, 0, {}}},
      {"LZW without early change, past 9-bit codes",
       {7, {Filter::LzwLate}, 100000, {Filter::LzwLate}, 0, {}}},
      {"LZW, a full table", {7, {Filter::Lzw}, 16 << 20, {}, 0, {}}},
      {"run length inside flate", {7, {Filter::Flate, Filter::RunLength}, 5000, {}, 0, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto count = get_pdf_page_count(dir.write("packed.pdf", fixtures::packed_pdf(c.packing)));
    EXPECT_EQ(count, 7u) << (count ? "" : count.error().text());
  }
}

// A damaged file is scanned from end to end; however long that takes, the reading stops at its
// deadline.
TEST(PdfPageCountTest, AReadingStopsAtItsDeadline) {
  ScratchDir dir;
  std::string damaged = plain_pdf(20000);
  damaged.erase(damaged.find("xref"), damaged.find("trailer") - damaged.find("xref"));
  const auto path = dir.write("damaged.pdf", damaged);
  EXPECT_EQ(get_pdf_page_count(path), 20000u);
  auto stopped = get_pdf_page_count(path, ReadingBudget{32u << 20, std::chrono::milliseconds(1)});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "读取 PDF 失败: reading the document took longer than 1 ms");
}

TEST(PdfPageCountTest, ReaderFailures) {
  ScratchDir dir;
  const std::string missing = (dir.path() / "missing.pdf").string();
  struct Case {
    std::string path;
    std::string reader_text;  // "" when only the prefix is fixed
  };
  const std::vector<Case> cases = {
      {missing, "open " + missing + ": No such file or directory"},
      {dir.write("text.pdf", "just some text\n").string(), ""},
      {dir.write("empty.pdf", "").string(), ""},
      {"", ""},
      {dir.write("nocount.pdf",
                 [] {
                   std::string pdf = plain_pdf(1);
                   pdf.replace(pdf.find("/Count 1"), 8, "/Count x");
                   return pdf;
                 }())
           .string(),
       "the page tree declares no count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto count = get_pdf_page_count(c.path);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().kind(), AppError::Kind::Processing);
    EXPECT_TRUE(count.error().text().starts_with("Processing error: 读取 PDF 失败: "))
        << count.error().text();
    if (!c.reader_text.empty()) {
      EXPECT_EQ(count.error().message(), "读取 PDF 失败: " + c.reader_text);
    }
  }
}

}  // namespace
}  // namespace tomeweave::pdf::pdf_utils
