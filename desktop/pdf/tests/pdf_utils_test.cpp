#include "pdf/pdf_utils.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quirewright/tests/book_testing.h"

namespace tomeweave::pdf::pdf_utils {
namespace {

using quirewright::testing::ScratchDir;

// A well-formed PDF of `pages` empty pages, cross-reference table included.
std::string generated_pdf(int pages) {
  std::vector<std::string> objects;
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 3 + i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
  for (int i = 0; i < pages; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return pdf;
}

TEST(PdfPageCountTest, GeneratedAndShippedDocuments) {
  ScratchDir dir;
  EXPECT_EQ(get_pdf_page_count(dir.write("one.pdf", generated_pdf(1)).string()), 1u);
  EXPECT_EQ(get_pdf_page_count(dir.write("many.pdf", generated_pdf(300)).string()), 300u);
  // Without its cross-reference table the file is recovered and still counted.
  std::string damaged = generated_pdf(3);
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
                   std::string pdf = generated_pdf(1);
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
