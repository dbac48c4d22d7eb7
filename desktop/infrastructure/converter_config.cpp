/*
 * Chooses where a conversion writes its books and its working files, and packs both paths with the
 * keep_temp_files flag for the conversion library. The output folder is picked by preference alone
 * and not created here, while the temporary folder is created or verified on the spot, so a
 * failure there fails the whole build.
 */
#include "infrastructure/converter_config.h"

#include <fmt/format.h>
#include <unistd.h>

#include "platform/files/files.h"
#include "platform/unicode/unicode.h"

namespace tomeweave::infrastructure::config {

namespace fs = std::filesystem;

AppResult<fs::path> private_temp_folder(const fs::path& configured,
                                        const platform::dirs::Dirs& dirs) {
  std::error_code ec;
  fs::create_directories(configured, ec);
  // A second error code keeps the one from create_directories intact: the checks below would
  // overwrite it, and it is what gets reported when the folder does not exist.
  std::error_code kind;
  if (!fs::is_directory(configured, kind)) {
    if (fs::exists(configured, kind)) {
      return tl::unexpected(
          AppError::io(fmt::format("Temporary folder {} is not a folder", configured.string())));
    }
    return tl::unexpected(AppError::io(ec));
  }
  const std::string name = fmt::format("tomeweave-{}", ::geteuid());
  auto own = platform::files::private_folder(configured, name);
  if (own) return *own;
  // Only not_private leads on to the fallback; any other error ends the call here and reaches the
  // caller.
  if (own.error() != platform::files::Errc::not_private) {
    return tl::unexpected(AppError::io(own.error()));
  }
  auto app = dirs.app_dir();
  if (!app) {
    return tl::unexpected(AppError::io(fmt::format(
        "{} is not a private folder of this user, and there is no application folder to use "
        "instead",
        (configured / name).string())));
  }
  fs::create_directories(*app, ec);
  auto fallback = platform::files::private_folder(*app, kFallbackTempName);
  if (!fallback && fallback.error() != platform::files::Errc::not_private) {
    return tl::unexpected(AppError::io(fallback.error()));
  }
  if (!fallback) {
    return tl::unexpected(AppError::io(
        fmt::format("Neither {} nor {} is a private folder of this user",
                    (configured / name).string(), (*app / kFallbackTempName).string())));
  }
  return *fallback;
}

fs::path output_folder(const settings::UserSettings& user_settings,
                       const platform::dirs::Dirs& dirs) {
  // A setting of blanks counts as unset, but one with content is returned untrimmed, so " books"
  // keeps its leading space.
  if (user_settings.output_directory &&
      platform::unicode::has_non_white_space(*user_settings.output_directory)) {
    return *user_settings.output_directory;
  }
  if (auto downloads = dirs.downloads()) return *downloads;
  return "download";
}

AppResult<quirewright::ConverterConfig> build_converter_config(
    const AppConfig& config, const settings::UserSettings& user_settings,
    const platform::dirs::Dirs& dirs) {
  fs::path output_dir = output_folder(user_settings, dirs);
  auto temp_dir = private_temp_folder(resolve_temp_dir(config, dirs), dirs);
  if (!temp_dir) return tl::unexpected(temp_dir.error());
  return quirewright::ConverterConfig{std::move(output_dir), std::move(*temp_dir),
                                      config.debug.keep_temp_files};
}

}  // namespace tomeweave::infrastructure::config
