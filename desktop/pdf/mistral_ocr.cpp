#include "pdf/mistral_ocr.h"

#include <system_error>

#include "pdf/workspace.h"
#include "platform/files/files.h"
#include "platform/html/text_forms.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace tomeweave::pdf::mistral_ocr {
namespace {

[[nodiscard]] AppResult<std::filesystem::path> debug_file(const platform::dirs::Dirs& dirs,
                                                          std::string_view title,
                                                          std::string_view suffix) {
  const std::filesystem::path folder = workspace::data_folder(dirs) / "debug" / "mistral_ocr";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return tl::unexpected(
        AppError::file_operation("Failed to create debug directory: " + ec.message()));
  }
  return folder /
         (workspace::clean_title(title) + "_" + workspace::utc_stamp() + std::string(suffix));
}

[[nodiscard]] tl::expected<void, std::string> write_text(const std::filesystem::path& path,
                                                         std::string_view text) {
  auto written = platform::files::write_file(path, text);
  if (!written) return tl::unexpected(written.error().message());
  return {};
}

}  // namespace

AppResult<std::filesystem::path> save_mistral_json_response(const MistralOcrResponse& response,
                                                            std::string_view title,
                                                            const platform::dirs::Dirs& dirs) {
  auto path = debug_file(dirs, title, "_response.json");
  if (!path) return path;
  auto value = platform::json::try_to_value(response);
  if (!value) {
    return tl::unexpected(AppError::internal("Failed to serialize OCR response: " + value.error()));
  }
  if (auto written = write_text(*path, platform::json::write_pretty(*value)); !written) {
    return tl::unexpected(
        AppError::file_operation("Failed to write JSON debug file: " + written.error()));
  }
  platform::log::info(kLogTarget, "Saved Mistral OCR JSON response to: {}",
                      platform::html::quoted(*path));
  return path;
}

AppResult<std::filesystem::path> save_mistral_debug_output(std::string_view markdown,
                                                           std::string_view title,
                                                           const platform::dirs::Dirs& dirs) {
  auto path = debug_file(dirs, title, ".md");
  if (!path) return path;
  if (auto written = write_text(*path, markdown); !written) {
    return tl::unexpected(
        AppError::file_operation("Failed to write debug file: " + written.error()));
  }
  platform::log::info(kLogTarget, "Saved Mistral OCR debug output to: {}",
                      platform::html::quoted(*path));
  return path;
}

}  // namespace tomeweave::pdf::mistral_ocr
