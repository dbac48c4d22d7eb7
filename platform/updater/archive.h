#pragma once
// The release archive: a gzip-compressed tar holding the program's one executable. Only the
// file's bytes are taken; no name from the archive is ever used as a path.

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::updater {

// Inflates a gzip stream; fails past `max_bytes` of output.
[[nodiscard]] tl::expected<std::string, std::string> gunzip(std::string_view data,
                                                            std::uint64_t max_bytes);

// The contents of the one regular file of a tar archive (directories and extended headers are
// passed over; anything else, or a second file, fails).
[[nodiscard]] tl::expected<std::string, std::string> single_file_of_tar(std::string_view tar);

}  // namespace platform::updater
