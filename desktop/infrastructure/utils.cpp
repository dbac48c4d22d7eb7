#include "infrastructure/utils.h"

#include <memory>

#include "platform/log/log.h"

namespace tomeweave {

namespace {
constexpr std::string_view kLogTarget = "tomeweave";
}  // namespace

void maybe_reveal_file(const infrastructure::settings::UserSettings& settings,
                       const std::filesystem::path& file, platform::shell::Revealer* revealer) {
  if (!settings.open_folder_after_conversion) return;
  if (revealer == nullptr) {
    platform::log::warn(kLogTarget, "Failed to reveal file in directory: no file revealer");
    return;
  }
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(file, ec);
  if (ec) {
    platform::log::warn(kLogTarget, "Failed to reveal file in directory: {}", ec.message());
    return;
  }
  if (auto revealed = revealer->reveal(canonical); !revealed) {
    platform::log::warn(kLogTarget, "Failed to reveal file in directory: {}", revealed.error());
  }
}

}  // namespace tomeweave
