#include "commands/pdf.h"

#include "auth/auth.h"
#include "commands/row.h"
#include "pdf/pdf.h"
#include "platform/log/log.h"

namespace tomeweave::commands {

namespace {

constexpr std::string_view kLogTarget = "tomeweave";

// A refused request is the user's own fault: its message stands alone.
std::string step1_failure(const AppError& error) {
  if (error.kind() == AppError::Kind::BadRequest) return error.message();
  return "Failed to extract formulas: " + error.text();
}

}  // namespace

tl::expected<pdf::pdf::ExtractFormulasResponse, std::string> extract_pdf_formulas_step1(
    const std::shared_ptr<AppHandle>& app, const std::shared_ptr<auth::AuthManager>& auth,
    const infrastructure::config::AppConfig& config, const platform::dirs::Dirs& dirs,
    const std::string& pdf_path, const std::string& title, const std::optional<std::string>& author,
    std::uint32_t start_page, std::uint32_t end_page) {
  platform::log::info(kLogTarget, "Step 1: Extracting PDF markdown and formulas");
  platform::log::info(kLogTarget, "  PDF: {}", pdf_path);
  platform::log::info(kLogTarget, "  Title: {}", title);
  platform::log::info(kLogTarget, "  Pages: {}-{}", start_page, end_page);
  const std::optional<std::string> token = auth ? auth->get_access_token() : std::nullopt;
  pdf::pdf::Step1Environment env = pdf::pdf::step1_environment(config);
  env.dirs = &dirs;
  auto result = pdf::pdf::extract_pdf_formulas_step1(app.get(), env, pdf_path, title, author,
                                                     start_page, end_page, token);
  if (!result) return tl::unexpected(step1_failure(result.error()));
  return std::move(*result);
}

std::vector<CommandSpec> pdf_commands() {
  using Text = std::string;
  return {
      command<&extract_pdf_formulas_step1>(
          "extract_pdf_formulas_step1", Runs::Task, AsIs{}, key<Text>("pdfPath"),
          key<Text>("ebookTitle"), key<std::optional<Text>>("ebookAuthor"),
          key<std::uint32_t>("startPage"), key<std::uint32_t>("endPage")),
  };
}

}  // namespace tomeweave::commands
