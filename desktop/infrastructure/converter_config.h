#pragma once
// The per-conversion record handed to the conversion library, built from the maker's
// configuration and the user's settings.

#include <filesystem>

#include "infrastructure/config.h"
#include "infrastructure/error.h"
#include "infrastructure/settings.h"
#include "platform/dirs/dirs.h"
#include "quirewright/config.h"

namespace tomeweave::infrastructure::config {

// The folder books are written to: the output_directory setting as stored when it holds
// anything but white space, else the Downloads folder, else the relative "download".
[[nodiscard]] std::filesystem::path output_folder(
    const settings::UserSettings& user_settings,
    const platform::dirs::Dirs& dirs = platform::dirs::system_dirs());

// output_dir: output_folder above. temp_dir: this user's private folder
// (see private_temp_folder) inside [storage] temp_dir, which is taken under the system's
// temporary folder when relative. keep_temp_files: [debug].
[[nodiscard]] AppResult<quirewright::ConverterConfig> build_converter_config(
    const AppConfig& config, const settings::UserSettings& user_settings,
    const platform::dirs::Dirs& dirs = platform::dirs::system_dirs());

// The configured folder is usually shared (/tmp, /var/tmp) and may belong to someone else, so
// the working folders go one level down, into "tomeweave-<uid>": made by this process with mode
// 0700, or found as a real folder of this user that nobody else may enter. When another user,
// a link or an open folder holds that name, this user's own kFallbackTempName folder in the
// application folder is used instead, made the same way. Either is the same folder on every
// start and every conversion, so nothing piles up and clean-up after killed runs finds what
// they left. The configured folder is created when missing and its permissions are never
// changed.
[[nodiscard]] AppResult<std::filesystem::path> private_temp_folder(
    const std::filesystem::path& configured,
    const platform::dirs::Dirs& dirs = platform::dirs::system_dirs());

inline constexpr std::string_view kFallbackTempName = "temp";

}  // namespace tomeweave::infrastructure::config
