#pragma once
// Verification of minisign signatures: the public key and the signature come as Base64 of the
// text files the signing tool writes. Both signature algorithms are accepted: "ED" signs the
// BLAKE2b-512 digest of the file, the older "Ed" the file itself. The trusted comment is
// covered by a second signature, so it is checked too.

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " label
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as the signing tool prints it: the 8 bytes read as a little-endian number, in
// upper-case hexadecimal.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// `base64_text` is Base64 of the two-line public-key file.
[[nodiscard]] tl::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text);
// `base64_text` is Base64 of the four-line signature file.
[[nodiscard]] tl::expected<Signature, std::string> parse_signature(std::string_view base64_text);

// Fails unless the signature was made by `key` over exactly `data`, and its trusted comment
// is the one that was signed.
[[nodiscard]] tl::expected<void, std::string> verify(const PublicKey& key,
                                                     std::string_view signature_base64,
                                                     std::string_view data);

}  // namespace platform::updater
