#pragma once
// Small helpers shared by the writer and the image module.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quirewright::support {

std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);

// The media type the bytes really have ("image/png", ...), when their magic bytes say so.
std::optional<std::string> sniff_media_type(std::span<const std::uint8_t> bytes);

// "urn:uuid:" followed by a fresh version-4 UUID.
std::string new_uuid_urn();

}  // namespace quirewright::support
