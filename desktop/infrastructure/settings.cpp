#include "infrastructure/settings.h"

#include <fmt/format.h>
#include <sys/types.h>

#include <mutex>

#include "infrastructure/files.h"
#include "platform/unicode/unicode.h"

namespace tomeweave::infrastructure::settings {

namespace fs = std::filesystem;

namespace {

// The settings hold e-mail addresses: readable by the user alone.
constexpr mode_t kFileMode = 0600;

[[nodiscard]] AppResult<void> write_settings(const fs::path& file, const UserSettings& settings) {
  auto text = platform::json::try_to_json(settings, {.pretty = true});
  if (!text) return tl::unexpected(AppError::json(text.error()));
  if (auto written = files::write_atomically(file, *text, kFileMode); !written) {
    return tl::unexpected(AppError::io(written.error()));
  }
  return {};
}

}  // namespace

std::string settings_file_text(const UserSettings& settings) {
  return platform::json::to_json(settings, {.pretty = true});
}

AppResult<std::shared_ptr<UserSettingsState>> UserSettingsState::initialize(
    const platform::dirs::Dirs& dirs) {
  const auto data_dir = dirs.data_dir();
  if (!data_dir) {
    return tl::unexpected(AppError::internal("Unable to determine data directory for settings"));
  }
  const fs::path file = *data_dir / kSettingsFileName;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return tl::unexpected(AppError::io(ec));

  // Any failure to read the file's metadata, following links, counts as no settings yet.
  (void)fs::status(file, ec);
  if (ec) {
    UserSettings defaults;
    if (auto written = write_settings(file, defaults); !written) {
      return tl::unexpected(written.error());
    }
    return std::make_shared<UserSettingsState>(file, defaults);
  }

  auto text = files::read_utf8(file);
  if (!text) return tl::unexpected(AppError::io(text.error()));
  auto parsed = platform::json::from_json<UserSettings>(*text);
  return std::make_shared<UserSettingsState>(file, parsed ? *parsed : UserSettings{});
}

UserSettings UserSettingsState::get() const {
  std::shared_lock lock(mutex_);
  return settings_;
}

AppResult<void> UserSettingsState::update(const UserSettings& settings) {
  // Port 0 would make the bridge bind a random port the extension cannot find; below 1000 the
  // Settings page refuses too, and both sides must agree on what is valid.
  if (settings.http_port < kMinHttpPort) {
    return tl::unexpected(AppError::bad_request("Port number must be between 1000-65535"));
  }
  // A relative folder would follow wherever the program happened to be started.
  if (settings.output_directory &&
      platform::unicode::has_non_white_space(*settings.output_directory) &&
      !fs::path(*settings.output_directory).is_absolute()) {
    return tl::unexpected(AppError::bad_request("Output directory must be an absolute path"));
  }
  // Books would land in whatever folder the text before the NUL names.
  if (settings.output_directory && settings.output_directory->find('\0') != std::string::npos) {
    return tl::unexpected(
        AppError::bad_request("Output directory must not contain NUL characters"));
  }
  {
    std::unique_lock lock(mutex_);
    settings_ = settings;
  }
  // Written outside the lock so that no reader waits for the disk.
  return write_settings(file_, settings);
}

}  // namespace tomeweave::infrastructure::settings
