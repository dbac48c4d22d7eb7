#pragma once
// Test tooling: Ed25519 keys in the signing tool's formats, signatures of both algorithms, and
// release archives (a tar holding one file, gzip-compressed).

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace tests::updater {

class SigningKey {
 public:
  static SigningKey generate(std::array<std::uint8_t, 8> key_id);
  // A PEM private key (as `openssl genpkey -algorithm ed25519` writes it).
  static SigningKey from_pem_file(const std::filesystem::path& file,
                                  std::array<std::uint8_t, 8> key_id);

  // Base64 of the two-line public-key file.
  std::string public_key_base64() const;
  // Base64 of the four-line signature file. `prehashed`: the "ED" form over BLAKE2b-512.
  std::string sign(
      std::string_view data, bool prehashed = true,
      std::string_view trusted_comment = "timestamp:1765800000\tfile:tomeweave.tar.gz") const;

  // Raw Ed25519 signature (for building malformed files in tests).
  std::array<std::uint8_t, 64> raw_sign(std::string_view message) const;
  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::shared_ptr<EVP_PKEY> key_;
  std::array<std::uint8_t, 8> key_id_{};
};

// Base64 of a signature file with the given parts (no signing).
std::string signature_file(std::string_view algorithm, const std::array<std::uint8_t, 8>& key_id,
                           const std::array<std::uint8_t, 64>& signature,
                           std::string_view trusted_comment,
                           const std::array<std::uint8_t, 64>& global_signature);

// A 64-bit ELF file with one note section holding `notes` (each description written with its
// NUL), and `body` as the program's other bytes.
struct Note {
  std::string owner;
  std::uint32_t type = 1;
  std::string description;
};
std::string elf_with_notes(const std::vector<Note>& notes, std::string_view body);
// A program file that says it is `version`.
inline std::string program(std::string_view version, std::string_view body = "new program") {
  return elf_with_notes({{"Tomeweave", 1, std::string(version)}}, body);
}

// A ustar archive holding one regular file.
std::string tar_of(std::string_view name, std::string_view contents);
// `exact_size`: pads the gzip header with a comment so the stream has exactly this length.
std::string gzip(std::string_view data, std::size_t exact_size = 0);
inline std::string release_archive(std::string_view contents) {
  return gzip(tar_of("tomeweave", contents));
}

}  // namespace tests::updater
