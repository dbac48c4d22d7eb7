#include "infrastructure/converter_config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unicode/unicode.h"

namespace tomeweave::infrastructure::config {

namespace fs = std::filesystem;

AppResult<void> ensure_private_folder(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT)
      return tl::unexpected(AppError::io(std::error_code(errno, std::generic_category())));
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return tl::unexpected(AppError::io(ec));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return tl::unexpected(AppError::io(std::error_code(errno, std::generic_category())));
    }
    if (::lstat(folder.c_str(), &info) != 0) {
      return tl::unexpected(AppError::io(std::error_code(errno, std::generic_category())));
    }
  }
  if (!S_ISDIR(info.st_mode)) {
    return tl::unexpected(
        AppError::io(fmt::format("Temporary folder {} is not a folder", folder.string())));
  }
  if (info.st_uid != ::geteuid()) {
    return tl::unexpected(
        AppError::io(fmt::format("Temporary folder {} belongs to another user", folder.string())));
  }
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return tl::unexpected(AppError::io(std::error_code(errno, std::generic_category())));
  }
  return {};
}

AppResult<quirewright::ConverterConfig> build_converter_config(
    const AppConfig& config, const settings::UserSettings& user_settings,
    const platform::dirs::Dirs& dirs) {
  fs::path output_dir;
  if (user_settings.output_directory &&
      platform::unicode::has_non_white_space(*user_settings.output_directory)) {
    output_dir = *user_settings.output_directory;
  } else if (auto downloads = dirs.downloads()) {
    output_dir = *downloads;
  } else {
    output_dir = "download";
  }
  fs::path temp_dir = resolve_temp_dir(config, dirs);
  if (auto made = ensure_private_folder(temp_dir); !made) return tl::unexpected(made.error());
  return quirewright::ConverterConfig{std::move(output_dir), std::move(temp_dir),
                                      config.debug.keep_temp_files};
}

}  // namespace tomeweave::infrastructure::config
