#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/pdf.h"
#include "commands/tests/table_call.h"
#include "infrastructure/config.h"
#include "pdf/pdf.h"
#include "tests/fakes/fake_pdf_services.h"
#include "tests/support/recording_app_handle.h"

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

// The rows run with the program's own wiring: the configuration state names the peers (here the
// loopback fakes) and the folders state the data folder.
class PdfRows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device id of the requests is kept in the user's data folder: a temporary home.
    static const bool home = [] {
      const auto path = std::filesystem::temp_directory_path() / "tw_pdf_rows_home";
      std::filesystem::remove_all(path);
      std::filesystem::create_directories(path);
      ::setenv("HOME", path.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (path / "data").c_str(), 1);
      return true;
    }();
    (void)home;
    dir_ = std::filesystem::temp_directory_path() /
           ("tw_pdf_rows_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    namespace config = infrastructure::config;
    auto parsed = config::parse_config(config::default_config_text(), "config.toml");
    ASSERT_TRUE(parsed.has_value());
    parsed->auth.landing_root = fakes_.cloud_url() + "//";
    parsed->pdf.ocr_bridge_url = fakes_.bridge_url();
    states_.config = std::make_shared<const config::AppConfig>(std::move(*parsed));
    dirs_.application_support_dir = dir_;
    states_.dirs = &dirs_;
    states_.app = app_;
    pdf_ = (dir_ / "book.pdf").string();
    std::ofstream(pdf_) << "%PDF-1.4 stand-in";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  CommandResult call(std::string_view name, Object args) {
    static const std::vector<CommandSpec> table = pdf_commands();
    return testing::call_row(table, states_, name, std::move(args));
  }
  Object step1_args(Value start, Value end, std::string path = {}) {
    return Object{{"pdfPath", path.empty() ? pdf_ : path},
                  {"ebookTitle", "Notes"},
                  {"ebookAuthor", Value()},
                  {"startPage", std::move(start)},
                  {"endPage", std::move(end)}};
  }

  tests::fakes::FakePdfServices fakes_;
  std::filesystem::path dir_;
  std::string pdf_;
  platform::dirs::FixedDirs dirs_;
  std::shared_ptr<tests::support::RecordingAppHandle> app_ =
      std::make_shared<tests::support::RecordingAppHandle>();
  AppStates states_;
};

TEST_F(PdfRows, Step1AnswersTheResponseAndLeavesThePendingConversion) {
  auto answer = call("extract_pdf_formulas_step1", step1_args(2, 3));
  ASSERT_TRUE(answer) << answer.error();
  const Object& reply = answer->get_object();
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply.begin()->first, "conversion_id");
  const std::string id = answer->find("conversion_id")->get_string();
  EXPECT_EQ(answer->find("formulas")->get_array().size(), 4u);
  EXPECT_NE(answer->find("markdown")->get_string().find("__FORMULA_BLOCK_"), std::string::npos);
  EXPECT_EQ(app_->emitted("pdf_conversion_stage").size(), 2u);
  auto pending = pdf::pdf::PENDING_CONVERSIONS().take(id);
  ASSERT_TRUE(pending);
  // The workspace is under the data folder the program was given.
  EXPECT_TRUE(pending->workspace_dir.string().starts_with((dir_ / "Corvallo").string()));
}

TEST_F(PdfRows, Step1FailureTexts) {
  const std::string missing = (dir_ / "gone.pdf").string();
  struct Case {
    Value start, end;
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, 4, "", "Page numbers must start at 1."},
      {4, 0, "", "Page numbers must start at 1."},
      {5, 3, "", "Start page (5) cannot be greater than end page (3)."},
      {1, 1, missing,
       "Failed to extract formulas: File operation error: PDF file not found: " + missing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("extract_pdf_formulas_step1", step1_args(c.start, c.end, c.path)),
              tl::unexpected(c.text));
  }
  EXPECT_TRUE(app_->emitted().empty());
}

}  // namespace
}  // namespace tomeweave::commands
