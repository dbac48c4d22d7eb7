#pragma once
// The rows of the PDF conversion commands, and the functions behind them.

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_handle.h"
#include "infrastructure/config.h"
#include "pdf/step_records.h"
#include "platform/dirs/dirs.h"
#include "router.h"

namespace tomeweave::auth {
class AuthManager;
}  // namespace tomeweave::auth

namespace tomeweave::commands {

std::vector<CommandSpec> pdf_commands();

// Step 1 alone: the answer carries the conversion id a later resume takes up. A refused request
// answers its bare message; every other failure reads "Failed to extract formulas: <error>".
tl::expected<pdf::pdf::ExtractFormulasResponse, std::string> extract_pdf_formulas_step1(
    const std::shared_ptr<AppHandle>& app, const std::shared_ptr<auth::AuthManager>& auth,
    const infrastructure::config::AppConfig& config, const platform::dirs::Dirs& dirs,
    const std::string& pdf_path, const std::string& title, const std::optional<std::string>& author,
    std::uint32_t start_page, std::uint32_t end_page);

}  // namespace tomeweave::commands
