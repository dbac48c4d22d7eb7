#pragma once
// The front end travels inside the program as a table of Brotli-compressed files. Lookups are
// in memory only: no request path can reach the disk.

#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

struct AssetEntry {
  std::string_view key;  // "/index.html", "/assets/main-x.js"
  std::size_t original_size = 0;
  const unsigned char* data = nullptr;
  std::size_t stored_size = 0;
};

// Sorted by key (the build-time packer writes it that way).
using AssetTable = std::span<const AssetEntry>;

// The table generated from the front end's build output.
AssetTable embedded_assets();

// The decompressed bytes; nothing when the key is missing or its bytes do not decompress.
std::optional<std::string> get_asset(AssetTable table, std::string_view key);
std::vector<std::string_view> asset_keys(AssetTable table);

struct ServedAsset {
  std::string path;  // table key without the leading "/"
  std::string content_type;
  std::string bytes;
};

// Turns a request path of the application scheme into the file to send, with the fall-backs
// that let any address inside the application show the main page. Fails only when even
// "index.html" is missing.
[[nodiscard]] tl::expected<ServedAsset, std::string> resolve_asset(AssetTable table,
                                                                   std::string_view path);

// Percent-decoding; bytes that are not valid UTF-8 afterwards become U+FFFD.
std::string percent_decode(std::string_view text);

// By file signature first (except for SVG), then by the last extension.
std::string content_type_for(std::string_view path, std::string_view bytes);

}  // namespace platform::shell
