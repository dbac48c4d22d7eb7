#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/tests/table_call.h"

namespace tomeweave::commands {
namespace {

using platform::json::Object;
using platform::json::Value;

TEST(PdfPageCountCommandTest, AnswersTheCountOrTheReadersText) {
  const auto dir = std::filesystem::temp_directory_path() / "tw_pdf_count_command";
  std::filesystem::create_directories(dir);
  const auto pdf = dir / "one.pdf";
  // No cross-reference table: the reader recovers the one page.
  std::ofstream(pdf) << "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                        "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                        "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>\nendobj\n"
                        "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
  AppStates states;
  auto count = testing::call_row(states, "get_pdf_page_count", Object{{"pdfPath", pdf.string()}});
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, Value(1));

  const std::string missing = (dir / "missing.pdf").string();
  EXPECT_EQ(testing::call_row(states, "get_pdf_page_count", Object{{"pdfPath", missing}}),
            tl::unexpected("Failed to get PDF page count: Processing error: 读取 PDF 失败: open " +
                           missing + ": No such file or directory"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tomeweave::commands
