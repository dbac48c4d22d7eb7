#pragma once
// The rows of the PDF conversion commands, and the functions behind them.

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/router.h"
#include "commands/requests.h"
#include "infrastructure/config.h"
#include "infrastructure/error.h"
#include "pdf/step_records.h"
#include "platform/dirs/dirs.h"
#include "renderer/formula_renderer_service.h"

namespace tomeweave::auth {
class AuthManager;
}  // namespace tomeweave::auth
namespace tomeweave::storage {
class DatabaseManager;
}  // namespace tomeweave::storage
namespace tomeweave::infrastructure::settings {
class UserSettingsState;
}  // namespace tomeweave::infrastructure::settings
namespace platform::shell {
class Revealer;
}  // namespace platform::shell

namespace tomeweave::commands {

std::vector<CommandSpec> pdf_commands();

// The page count of a PDF file, for the range the front end offers.
[[nodiscard]] AppResult<std::uint32_t> get_pdf_page_count(const std::filesystem::path& pdf_path);

// Step 1 alone: the answer carries the conversion id a later resume takes up. A refused request
// answers its bare message; every other failure reads "Failed to extract formulas: <error>".
[[nodiscard]] tl::expected<pdf::pdf::ExtractFormulasResponse, std::string>
extract_pdf_formulas_step1(const std::shared_ptr<AppHandle>& app,
                           const std::shared_ptr<auth::AuthManager>& auth,
                           const infrastructure::config::AppConfig& config,
                           const platform::dirs::Dirs& dirs, const std::filesystem::path& pdf_path,
                           const std::string& title, const std::optional<std::string>& author,
                           std::uint32_t start_page, std::uint32_t end_page);

using Renderer = std::shared_ptr<services::formula_renderer_service::RendererHost>;

// Both steps in one call, recorded in the history and the library.
[[nodiscard]] tl::expected<ConvertResponse, std::string> convert_pdf_to_epub(
    const PdfRequest& request, const std::shared_ptr<AppHandle>& app,
    const storage::DatabaseManager& database, const std::shared_ptr<auth::AuthManager>& auth,
    const infrastructure::settings::UserSettingsState& settings,
    const infrastructure::config::AppConfig& config, const platform::dirs::Dirs& dirs,
    const Renderer& renderer, const std::shared_ptr<platform::shell::Revealer>& revealer);

// Step 2 for a conversion id from extract_pdf_formulas_step1; the caller's list says which
// formulas are rendered. The library row is titled by the file name and has no history row.
[[nodiscard]] tl::expected<ConvertResponse, std::string> resume_pdf_conversion(
    const std::string& conversion_id, const std::vector<pdf::pdf::ExtractedFormula>& formulas,
    bool render_formulas, const storage::DatabaseManager& database,
    const infrastructure::settings::UserSettingsState& settings,
    const infrastructure::config::AppConfig& config, const platform::dirs::Dirs& dirs,
    const Renderer& renderer, const std::shared_ptr<platform::shell::Revealer>& revealer);

}  // namespace tomeweave::commands
