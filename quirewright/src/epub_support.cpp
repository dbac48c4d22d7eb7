#include "epub_support.h"

#include "platform/crypto/crypto.h"
#include "platform/files/files.h"
#include "platform/images/images.h"

namespace quirewright::support {

std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path) {
  auto bytes = platform::files::read_bytes(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> sniff_media_type(std::span<const std::uint8_t> bytes) {
  auto format = platform::images::sniff(bytes);
  if (!format) return std::nullopt;
  return std::string(platform::images::media_type(*format));
}

std::string new_uuid_urn() { return "urn:uuid:" + platform::crypto::uuid_v4(); }

}  // namespace quirewright::support
