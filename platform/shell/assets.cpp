#include "platform/shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/images/images.h"
#include "platform/log/log.h"

namespace platform::shell {
namespace {

constexpr std::string_view kLogTarget = "platform::shell::assets";

const AssetEntry* find_entry(AssetTable table, std::string_view key) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == table.end() || it->key != key) return nullptr;
  return &*it;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

struct Signature {
  std::string_view magic;
  std::string_view type;
};

constexpr std::string_view operator""_b(const char* s, std::size_t n) { return {s, n}; }

// Pictures are told by the image library; these are the other files the front end ships.
const std::array<Signature, 6> kSignatures{{
    {"wOFF"_b, "application/font-woff"},
    {"wOF2"_b, "application/font-woff"},
    {"\x00\x01\x00\x00\x00"_b, "application/font-sfnt"},
    {"OTTO"_b, "application/font-sfnt"},
    {"%PDF-"_b, "application/pdf"},
    {"PK\x03\x04"_b, "application/zip"},
}};

std::string_view sniff(std::string_view bytes) {
  if (auto image = images::sniff(bytes)) return images::media_type(*image);
  for (const auto& sig : kSignatures) {
    if (bytes.starts_with(sig.magic)) return sig.type;
  }
  return {};
}

std::string_view type_by_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypes{{
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"svg", "image/svg+xml"},
      {"json", "application/json"},
      {"txt", "text/plain"},
      {"ico", "image/vnd.microsoft.icon"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"woff", "application/font-woff"},
      {"woff2", "application/font-woff"},
  }};
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  if (ext == "ttf" || ext == "otf") return "application/font-sfnt";
  return "text/html";
}

}  // namespace

std::optional<std::string> get_asset(AssetTable table, std::string_view key) {
  const AssetEntry* entry = find_entry(table, key);
  if (entry == nullptr) return std::nullopt;
  std::string out(entry->original_size, '\0');
  std::size_t decoded = out.size();
  const auto status = BrotliDecoderDecompress(entry->stored_size, entry->data, &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->original_size) {
    log::warn(kLogTarget, "embedded asset {} does not decompress", key);
    return std::nullopt;
  }
  return out;
}

std::vector<std::string_view> asset_keys(AssetTable table) {
  std::vector<std::string_view> keys;
  keys.reserve(table.size());
  for (const auto& e : table) keys.push_back(e.key);
  return keys;
}

std::string percent_decode(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(text[i]);
  }
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t len = utf8_sequence_length(raw, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw, i, len);
      i += len;
    }
  }
  return out;
}

std::string content_type_for(std::string_view path, std::string_view bytes) {
  const bool svg = path.size() >= 4 && path.substr(path.size() - 4) == ".svg";
  if (!svg) {
    const auto sniffed = sniff(bytes);
    if (!sniffed.empty()) return std::string(sniffed);
  }
  return std::string(type_by_extension(path));
}

tl::expected<ServedAsset, std::string> resolve_asset(AssetTable table, std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }
  const std::array<std::string, 4> candidates{decoded, decoded + ".html", decoded + "/index.html",
                                              "index.html"};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto bytes = get_asset(table, "/" + candidates[i])) {
      ServedAsset served{candidates[i], content_type_for(candidates[i], *bytes), std::move(*bytes)};
      return served;
    }
    if (i + 1 < candidates.size())
      log::debug(kLogTarget, "asset {} not found, trying {}", candidates[i], candidates[i + 1]);
  }
  log::error(kLogTarget, "embedded asset index.html is missing");
  return tl::unexpected(std::string("index.html is not among the embedded assets"));
}

}  // namespace platform::shell
