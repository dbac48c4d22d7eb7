#pragma once
// Hashes, strict Base64, and the secure random source (OpenSSL libcrypto).

#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crypto {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> sha256(std::string_view data);
std::array<std::uint8_t, 48> sha384(std::string_view data);
// Lower-case hexadecimal digests.
std::string sha256_hex(std::string_view data);
std::string sha384_hex(std::string_view data);

std::string to_hex(const std::uint8_t* data, std::size_t size);
template <typename Container>
std::string to_hex(const Container& bytes) {
  return to_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Standard alphabet ("+" and "/") with "=" padding, no line breaks.
std::string base64_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(std::string_view data) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}
inline std::string base64_encode(const Bytes& data) {
  return base64_encode(data.data(), data.size());
}
// Strict decoding: standard alphabet only, canonical "=" padding required, no white space, and
// the unused bits of the last symbol must be zero. The error describes the first fault, e.g.
// "Invalid symbol 10, offset 4." or "Invalid padding".
[[nodiscard]] tl::expected<Bytes, std::string> base64_decode(std::string_view text);

// Bytes from the operating system's secure random source. Fails only if that source fails.
[[nodiscard]] tl::expected<Bytes, std::string> random_bytes(std::size_t count);
// A random version-4 UUID, 36 characters, lower-case and hyphenated.
std::string uuid_v4();
// `length` characters drawn uniformly from [A-Za-z0-9].
std::string random_alphanumeric(std::size_t length);

// AES-256-GCM with a 12-byte nonce and no additional data. Sealing gives the ciphertext with
// its 16-byte tag appended; opening takes that form back and fails with "authentication
// failed" when the key, the nonce, the text or the tag do not belong together.
using AesKey = std::array<std::uint8_t, 32>;
using GcmNonce = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kGcmTagSize = 16;
[[nodiscard]] tl::expected<Bytes, std::string> aes256gcm_seal(const AesKey& key,
                                                              const GcmNonce& nonce,
                                                              std::string_view plaintext);
[[nodiscard]] tl::expected<Bytes, std::string> aes256gcm_open(const AesKey& key,
                                                              const GcmNonce& nonce,
                                                              const std::uint8_t* sealed,
                                                              std::size_t size);

}  // namespace platform::crypto
