#pragma once
// Where a PDF conversion keeps its work: the data folder, the names built from the book title.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dirs/dirs.h"

namespace tomeweave::pdf::workspace {

// Corvallo in the application-support folder, else ~/.tomeweave, else the working folder, else
// ".".
std::filesystem::path data_folder(const platform::dirs::Dirs& dirs);

// Letters and digits of any script and "-" stay, every other character becomes "_"; at most
// `limit` characters when one is given. No trimming: "" stays "".
std::string clean_title(std::string_view title, std::optional<std::size_t> limit = std::nullopt);

// "%Y%m%d_%H%M%S" in UTC.
std::string utc_stamp(std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

}  // namespace tomeweave::pdf::workspace
