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

// output_dir: the output_directory setting as stored when it holds anything but white space,
// else the Downloads folder, else the relative "download". temp_dir: [storage] temp_dir under the
// system's temporary folder, made private (see ensure_private_folder). keep_temp_files: [debug].
AppResult<quirewright::ConverterConfig> build_converter_config(
    const AppConfig& config, const settings::UserSettings& user_settings,
    const platform::dirs::Dirs& dirs = platform::dirs::system_dirs());

// The root of the working folders usually sits in the shared /tmp, where another user could
// have created it first and could then swap the chapter files of a running conversion. The root
// is created when missing, must be a real folder owned by this user, and is closed to others.
AppResult<void> ensure_private_folder(const std::filesystem::path& folder);

}  // namespace tomeweave::infrastructure::config
