#pragma once
// Writing the files the program keeps so that a crash or a full disk never leaves half a file:
// the new contents go to a temporary file in the same folder, which is then renamed into place.

#include <sys/types.h>

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tomeweave::infrastructure::files {

// `mode`: the exact permission bits of the new file; none means 0666 less the process's mask.
tl::expected<void, std::error_code> write_atomically(const std::filesystem::path& target,
                                                     std::string_view contents,
                                                     std::optional<mode_t> mode = std::nullopt);
// Copies contents and permission bits of `source` onto `target`, atomically for the target.
tl::expected<void, std::error_code> copy_atomically(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);
// Reads a whole file.
tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& file);

}  // namespace tomeweave::infrastructure::files
