#include "platform/updater/minisign.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "platform/crypto/crypto.h"

namespace platform::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines of a small text file; "\r\n" is accepted as the signing tool on Windows writes it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

[[nodiscard]] tl::expected<std::string, std::string> decode_text(std::string_view base64,
                                                                 std::string_view what) {
  auto bytes = crypto::base64_decode(trim(base64));
  if (!bytes) return tl::unexpected(fmt::format("invalid {} encoding: {}", what, bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool ed25519_verify(const std::array<std::uint8_t, 32>& key,
                    const std::array<std::uint8_t, 64>& signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

[[nodiscard]] tl::expected<std::string, std::string> blake2b512(std::string_view data) {
  std::string digest(64, '\0');
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                 EVP_blake2b512(), nullptr) != 1 ||
      length != 64) {
    return tl::unexpected(std::string("BLAKE2b-512 is not available"));
  }
  return digest;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::string text;
  for (std::size_t i = key_id.size(); i-- > 0;) text += fmt::format("{:02X}", key_id[i]);
  return text;
}

tl::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text) {
  auto text = decode_text(base64_text, "public key");
  if (!text) return tl::unexpected(text.error());
  const auto lines = lines_of(*text);
  if (lines.size() < 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
    return tl::unexpected(std::string("invalid public key: not a minisign public-key file"));
  }
  auto raw = crypto::base64_decode(trim(lines[1]));
  if (!raw) return tl::unexpected(fmt::format("invalid public key: {}", raw.error()));
  if (raw->size() != 42) {
    return tl::unexpected(fmt::format("invalid public key: {} bytes, expected 42", raw->size()));
  }
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return tl::unexpected(std::string("invalid public key: unknown signature algorithm"));
  }
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

tl::expected<Signature, std::string> parse_signature(std::string_view base64_text) {
  auto text = decode_text(base64_text, "signature");
  if (!text) return tl::unexpected(text.error());
  const auto lines = lines_of(*text);
  if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return tl::unexpected(std::string("invalid signature: not a minisign signature file"));
  }
  auto raw = crypto::base64_decode(trim(lines[1]));
  if (!raw) return tl::unexpected(fmt::format("invalid signature: {}", raw.error()));
  if (raw->size() != 74) {
    return tl::unexpected(fmt::format("invalid signature: {} bytes, expected 74", raw->size()));
  }
  Signature sig;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if (!((*raw)[0] == 'E' && (*raw)[1] == 'd')) {
    return tl::unexpected(std::string("invalid signature: unknown signature algorithm"));
  }
  std::copy(raw->begin() + 2, raw->begin() + 10, sig.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = crypto::base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) {
    return tl::unexpected(
        std::string("invalid signature: the trusted comment's signature is malformed"));
  }
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

tl::expected<void, std::string> verify(const PublicKey& key, std::string_view signature_base64,
                                       std::string_view data) {
  auto sig = parse_signature(signature_base64);
  if (!sig) return tl::unexpected(sig.error());
  if (sig->key_id != key.key_id) {
    return tl::unexpected(
        fmt::format("the signature was made with another key (key id {}, expected {})",
                    key_id_text(sig->key_id), key_id_text(key.key_id)));
  }
  std::string digest;
  std::string_view message = data;
  if (sig->prehashed) {
    auto hashed = blake2b512(data);
    if (!hashed) return tl::unexpected(hashed.error());
    digest = std::move(*hashed);
    message = digest;
  }
  if (!ed25519_verify(key.key, sig->signature, message)) {
    return tl::unexpected(std::string("signature verification failed"));
  }
  std::string global_message(reinterpret_cast<const char*>(sig->signature.data()),
                             sig->signature.size());
  global_message += sig->trusted_comment;
  if (!ed25519_verify(key.key, sig->global_signature, global_message)) {
    return tl::unexpected(std::string("the trusted comment's signature does not verify"));
  }
  return {};
}

}  // namespace platform::updater
