#include "infrastructure/converter_config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unicode/unicode.h"

namespace tomeweave::infrastructure::config {

namespace fs = std::filesystem;

namespace {

AppError os_error(int error) {
  return AppError::io(std::error_code(error, std::generic_category()));
}

bool ours_and_closed(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

AppResult<fs::path> private_temp_folder(const fs::path& configured) {
  std::error_code ec;
  fs::create_directories(configured, ec);
  std::error_code kind;
  if (!fs::is_directory(configured, kind)) {
    if (fs::exists(configured, kind)) {
      return tl::unexpected(
          AppError::io(fmt::format("Temporary folder {} is not a folder", configured.string())));
    }
    return tl::unexpected(AppError::io(ec));
  }
  const std::string name = fmt::format("tomeweave-{}", ::geteuid());
  const fs::path own = configured / name;
  if (::mkdir(own.c_str(), 0700) == 0) return own;
  if (errno != EEXIST) return tl::unexpected(os_error(errno));
  struct stat info {};
  if (::lstat(own.c_str(), &info) == 0 && ours_and_closed(info)) return own;
  std::string pattern = (configured / (name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return tl::unexpected(os_error(errno));
  return fs::path(pattern);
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
  auto temp_dir = private_temp_folder(resolve_temp_dir(config, dirs));
  if (!temp_dir) return tl::unexpected(temp_dir.error());
  return quirewright::ConverterConfig{std::move(output_dir), std::move(*temp_dir),
                                      config.debug.keep_temp_files};
}

}  // namespace tomeweave::infrastructure::config
