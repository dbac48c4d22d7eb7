#include "pdf/formula_renderer.h"

#include <fmt/format.h>

#include <set>
#include <system_error>

#include "platform/crypto/crypto.h"
#include "platform/files/files.h"
#include "platform/log/log.h"

namespace tomeweave::pdf::formula_renderer {
namespace {

constexpr std::string_view kLogTarget = "tomeweave::pdf::formula_renderer";

std::string_view kind_word(bool is_block) { return is_block ? "block" : "inline"; }

// Answers the bytes written.
[[nodiscard]] AppResult<std::vector<std::uint8_t>> save_png(const FormulaData& record,
                                                            const std::filesystem::path& path) {
  auto bytes = platform::crypto::base64_decode(record.svg);
  if (!bytes) {
    return tl::unexpected(
        AppError::processing(fmt::format("Failed to decode PNG base64: {}", bytes.error())));
  }
  if (auto written = platform::files::write_file(path, *bytes); !written) {
    return tl::unexpected(
        AppError::file_operation(fmt::format("Failed to save PNG: {}", written.error().message())));
  }
  return std::move(*bytes);
}

}  // namespace

AppResult<std::map<std::string, std::string>> generate_formula_images(
    const std::vector<FormulaData>& records, const std::filesystem::path& dir,
    std::map<std::string, std::vector<std::uint8_t>>* kept) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return tl::unexpected(AppError::file_operation(
        fmt::format("Failed to create images directory: {}", ec.message())));
  }
  std::set<std::string, std::less<>> saved;
  std::map<std::string, std::string> images;
  for (const FormulaData& record : records) {
    if (saved.contains(record.hash)) {
      platform::log::debug(kLogTarget, "Skipping duplicate formula hash: {}", record.hash);
      continue;
    }
    if (record.svg.empty()) {
      platform::log::warn(kLogTarget,
                          "Skipping formula '{}': no PNG data (frontend rendering failed)",
                          record.latex);
      continue;
    }
    std::string file_name = fmt::format("formula_{}.png", record.hash);
    auto written = save_png(record, dir / file_name);
    if (!written) {
      platform::log::warn(kLogTarget, "Failed to save PNG for formula '{}': {}. Skipping.",
                          record.latex, written.error().text());
      continue;
    }
    if (kept != nullptr) kept->insert_or_assign(file_name, std::move(*written));
    platform::log::debug(kLogTarget, "Saved formula image: {} ({}) - {}", file_name,
                         kind_word(record.is_block), record.latex);
    saved.insert(record.hash);
    images.emplace(record.hash, std::move(file_name));
  }
  platform::log::info(kLogTarget, "Saved {} formula images (from {} formulas)", images.size(),
                      records.size());
  return images;
}

}  // namespace tomeweave::pdf::formula_renderer
