#include "platform/crypto/crypto.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace platform::crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1 || length != N) {
    // Only an allocation failure inside OpenSSL gets here; a wrong digest must never be used.
    std::fputs("message digest failed\n", stderr);
    std::abort();
  }
  return out;
}

constexpr int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Random bytes a caller cannot go on without (UUIDs, names): a failing system source aborts
// rather than hand out predictable values.
Bytes must_random(std::size_t count) {
  auto bytes = random_bytes(count);
  if (!bytes) {
    std::fprintf(stderr, "secure random source failed: %s\n", bytes.error().c_str());
    std::abort();
  }
  return std::move(*bytes);
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  // Named once: a digest looked up by its name on each call takes the library's global lock and
  // walks its table of names, which cost more than hashing a picture.
  static const EVP_MD* const kSha256 = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return digest<32>(kSha256, data);
}
std::array<std::uint8_t, 48> sha384(std::string_view data) {
  return digest<48>(EVP_sha384(), data);
}
std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }
std::string sha384_hex(std::string_view data) { return to_hex(sha384(data)); }

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            std::uint32_t{data[i + 2]};
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = size - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {

// Symbol by symbol: the reference rules and the text of the first fault.
[[nodiscard]] tl::expected<Bytes, std::string> base64_decode_checked(std::string_view text) {
  // Padding may only stand in the last one or two places of the last quantum.
  std::size_t padding = 0;
  while (padding < text.size() && padding < 2 && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const std::size_t symbols = text.size() - padding;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (symbol_value(text[i]) < 0) {
      if (text[i] == '=') return tl::unexpected(std::string("Invalid padding"));
      return tl::unexpected(fmt::format("Invalid symbol {}, offset {}.",
                                        static_cast<unsigned>(static_cast<unsigned char>(text[i])),
                                        i));
    }
  }
  if (text.size() % 4 != 0) {
    if (padding > 0 || symbols % 4 != 1) return tl::unexpected(std::string("Invalid padding"));
    return tl::unexpected(fmt::format("Invalid input length: {}", text.size()));
  }
  if (padding > 0 && symbols % 4 + padding != 4) {
    return tl::unexpected(std::string("Invalid padding"));
  }

  Bytes out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    buffer = (buffer << 6) | static_cast<std::uint32_t>(symbol_value(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
    return tl::unexpected(fmt::format(
        "Invalid last symbol {}, offset {}.",
        static_cast<unsigned>(static_cast<unsigned char>(text[symbols - 1])), symbols - 1));
  }
  return out;
}

// One table per place in a quantum, each holding the symbol's bits already shifted into place,
// so four look-ups and three ORs give three bytes. A byte outside the alphabet sets bits above
// the 24 a quantum fills, which survive the ORs and mark the quantum as faulty.
struct QuantumTables {
  std::uint32_t place[4][256];
};

constexpr std::uint32_t kNotASymbol = 0xFF000000u;

constexpr QuantumTables make_quantum_tables() {
  QuantumTables tables{};
  for (int c = 0; c < 256; ++c) {
    const int value = symbol_value(static_cast<char>(c));
    for (int place = 0; place < 4; ++place) {
      tables.place[place][c] =
          value < 0 ? kNotASymbol : static_cast<std::uint32_t>(value) << (18 - 6 * place);
    }
  }
  return tables;
}

constexpr QuantumTables kQuantumTables = make_quantum_tables();

}  // namespace

tl::expected<Bytes, std::string> base64_decode(std::string_view text) {
  // The whole quanta before any padding go through the tables; a fault anywhere, a length that
  // is not whole quanta and the padded last quantum are left to the checked decoder, so the
  // rules and error texts are exactly its own.
  std::size_t padding = 0;
  while (padding < text.size() && padding < 2 && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  if (text.size() % 4 != 0) return base64_decode_checked(text);
  const std::size_t quanta = (text.size() - padding) / 4;
  const std::size_t rest = text.size() - padding - quanta * 4;
  // Room for the padded last quantum too: growing a picture's bytes by one or two would copy
  // them all into a buffer twice their size, and the picture keeps that buffer.
  Bytes out;
  out.reserve(quanta * 3 + (rest != 0 ? 2 : 0));
  out.resize(quanta * 3);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  const auto& t = kQuantumTables.place;
  std::uint32_t faults = 0;
  for (std::size_t q = 0; q < quanta; ++q, in += 4, o += 3) {
    const std::uint32_t v = t[0][in[0]] | t[1][in[1]] | t[2][in[2]] | t[3][in[3]];
    faults |= v;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if ((faults & kNotASymbol) != 0) return base64_decode_checked(text);
  if (rest != 0) {
    // The padded last quantum alone; should it be faulty, the whole text is decoded again so
    // the error names its offset in the text.
    auto last = base64_decode_checked(text.substr(quanta * 4));
    if (!last) return base64_decode_checked(text);
    out.insert(out.end(), last->begin(), last->end());
  }
  return out;
}

tl::expected<Bytes, std::string> random_bytes(std::size_t count) {
  Bytes out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    char reason[256] = {};
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return tl::unexpected(std::string(reason));
  }
  return out;
}

std::string uuid_v4() {
  auto b = must_random(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = to_hex(b);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

std::string random_alphanumeric(std::size_t length) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kCount = sizeof kChars - 1;  // 62
  // Rejection sampling keeps every character equally likely: 248 = 4 * 62.
  constexpr unsigned kLimit = 256 - 256 % kCount;
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    for (const auto byte : must_random(length - out.size() + 8)) {
      if (byte >= kLimit) continue;
      out += kChars[byte % kCount];
      if (out.size() == length) break;
    }
  }
  return out;
}

namespace {

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

std::string openssl_reason(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char reason[256] = {};
  ERR_error_string_n(code, reason, sizeof reason);
  return reason;
}

}  // namespace

tl::expected<Bytes, std::string> aes256gcm_seal(const AesKey& key, const GcmNonce& nonce,
                                                std::string_view plaintext) {
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kGcmTagSize) {
    return tl::unexpected(std::string("plaintext too long"));
  }
  Cipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return tl::unexpected(openssl_reason("cannot allocate a cipher"));
  Bytes out(plaintext.size() + kGcmTagSize);
  int written = 0;
  int last = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &written,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          out.data() + plaintext.size()) != 1) {
    return tl::unexpected(openssl_reason("encryption failed"));
  }
  return out;
}

tl::expected<Bytes, std::string> aes256gcm_open(const AesKey& key, const GcmNonce& nonce,
                                                const std::uint8_t* sealed, std::size_t size) {
  if (size < kGcmTagSize || size > static_cast<std::size_t>(INT_MAX)) {
    return tl::unexpected(std::string("authentication failed"));
  }
  const std::size_t text_size = size - kGcmTagSize;
  Cipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return tl::unexpected(openssl_reason("cannot allocate a cipher"));
  Bytes out(text_size);
  std::array<std::uint8_t, kGcmTagSize> tag{};
  std::copy(sealed + text_size, sealed + size, tag.begin());
  int written = 0;
  int last = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &written, sealed, static_cast<int>(text_size)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          tag.data()) != 1) {
    return tl::unexpected(openssl_reason("decryption failed"));
  }
  // A wrong tag leaves nothing on OpenSSL's error queue; the one reason is a failed check.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
    ERR_clear_error();
    return tl::unexpected(std::string("authentication failed"));
  }
  return out;
}

}  // namespace platform::crypto
