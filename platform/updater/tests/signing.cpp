#include "platform/updater/tests/signing.h"

#include <elf.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/crypto/crypto.h"

namespace tests::updater {
namespace {

std::string bytes(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

SigningKey SigningKey::generate(std::array<std::uint8_t, 8> key_id) {
  SigningKey k;
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (raw == nullptr) throw std::runtime_error("Ed25519 key generation failed");
  k.key_ = std::shared_ptr<EVP_PKEY>(raw, Free{});
  k.key_id_ = key_id;
  return k;
}

SigningKey SigningKey::from_pem_file(const std::filesystem::path& file,
                                     std::array<std::uint8_t, 8> key_id) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + file.string());
  EVP_PKEY* raw = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (raw == nullptr) throw std::runtime_error("not a private key: " + file.string());
  SigningKey k;
  k.key_ = std::shared_ptr<EVP_PKEY>(raw, Free{});
  k.key_id_ = key_id;
  return k;
}

std::string SigningKey::public_key_base64() const {
  std::array<std::uint8_t, 32> pk{};
  std::size_t length = pk.size();
  EVP_PKEY_get_raw_public_key(key_.get(), pk.data(), &length);
  std::string raw = "Ed" + bytes(key_id_.data(), key_id_.size()) + bytes(pk.data(), pk.size());
  std::string id;
  for (std::size_t i = key_id_.size(); i-- > 0;) id += fmt::format("{:02X}", key_id_[i]);
  const std::string file = fmt::format("untrusted comment: minisign public key {}\n{}\n", id,
                                       platform::crypto::base64_encode(raw));
  return platform::crypto::base64_encode(file);
}

std::array<std::uint8_t, 64> SigningKey::raw_sign(std::string_view message) const {
  std::array<std::uint8_t, 64> sig{};
  std::size_t length = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
  EVP_DigestSign(ctx, sig.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string SigningKey::sign(std::string_view data, bool prehashed,
                             std::string_view trusted_comment) const {
  std::string message(data);
  if (prehashed) {
    std::array<unsigned char, 64> digest{};
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr);
    message = bytes(digest.data(), digest.size());
  }
  const auto sig = raw_sign(message);
  const auto global = raw_sign(bytes(sig.data(), sig.size()) + std::string(trusted_comment));
  return signature_file(prehashed ? "ED" : "Ed", key_id_, sig, trusted_comment, global);
}

std::string signature_file(std::string_view algorithm, const std::array<std::uint8_t, 8>& key_id,
                           const std::array<std::uint8_t, 64>& signature,
                           std::string_view trusted_comment,
                           const std::array<std::uint8_t, 64>& global_signature) {
  const std::string line2 = std::string(algorithm) + bytes(key_id.data(), key_id.size()) +
                            bytes(signature.data(), signature.size());
  const std::string file = fmt::format(
      "untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
      platform::crypto::base64_encode(line2), trusted_comment,
      platform::crypto::base64_encode(bytes(global_signature.data(), global_signature.size())));
  return platform::crypto::base64_encode(file);
}

std::string elf_with_notes(const std::vector<Note>& notes, std::string_view body) {
  auto pad = [](std::string& out) {
    while (out.size() % 4 != 0) out.push_back('\0');
  };
  std::string section;
  for (const Note& note : notes) {
    Elf64_Nhdr header{static_cast<Elf64_Word>(note.owner.size() + 1),
                      static_cast<Elf64_Word>(note.description.size() + 1), note.type};
    section.append(reinterpret_cast<const char*>(&header), sizeof header);
    section.append(note.owner).push_back('\0');
    pad(section);
    section.append(note.description).push_back('\0');
    pad(section);
  }
  std::string out(sizeof(Elf64_Ehdr), '\0');
  out.append(body);
  pad(out);
  const std::uint64_t notes_at = out.size();
  out += section;
  while (out.size() % 8 != 0) out.push_back('\0');
  Elf64_Ehdr elf{};
  std::memcpy(elf.e_ident, ELFMAG, SELFMAG);
  elf.e_ident[EI_CLASS] = ELFCLASS64;
  elf.e_ident[EI_DATA] = ELFDATA2LSB;
  elf.e_ident[EI_VERSION] = EV_CURRENT;
  elf.e_type = ET_EXEC;
  elf.e_machine = EM_X86_64;
  elf.e_version = EV_CURRENT;
  elf.e_ehsize = sizeof(Elf64_Ehdr);
  elf.e_shoff = out.size();
  elf.e_shentsize = sizeof(Elf64_Shdr);
  elf.e_shnum = 2;
  std::memcpy(out.data(), &elf, sizeof elf);
  Elf64_Shdr none{};
  Elf64_Shdr note{};
  note.sh_type = SHT_NOTE;
  note.sh_flags = SHF_ALLOC;
  note.sh_offset = notes_at;
  note.sh_size = section.size();
  note.sh_addralign = 4;
  out.append(reinterpret_cast<const char*>(&none), sizeof none);
  out.append(reinterpret_cast<const char*>(&note), sizeof note);
  return out;
}

std::string tar_of(std::string_view name, std::string_view contents) {
  std::string header(512, '\0');
  header.replace(0, name.size(), name);
  auto put = [&](std::size_t at, std::size_t width, std::uint64_t value) {
    const std::string digits = fmt::format("{:0{}o}", value, width - 1);
    header.replace(at, digits.size(), digits);
  };
  put(100, 8, 0755);
  put(108, 8, 0);
  put(116, 8, 0);
  put(124, 12, contents.size());
  put(136, 12, 1765800000);
  header[156] = '0';
  header.replace(257, 6, std::string("ustar\0", 6));
  header.replace(263, 2, "00");
  header.replace(148, 8, "        ");
  unsigned sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  const std::string check = fmt::format("{:06o}", sum);
  header.replace(148, 6, check);
  header[154] = '\0';
  header[155] = ' ';
  std::string tar = header;
  tar.append(contents);
  tar.append((512 - contents.size() % 512) % 512, '\0');
  tar.append(1024, '\0');
  return tar;
}

std::string gzip(std::string_view data, std::size_t exact_size) {
  std::string comment;
  if (exact_size > 0) {
    const std::size_t plain = gzip(data).size();
    if (exact_size < plain + 1) throw std::runtime_error("the gzip stream is already longer");
    comment.assign(exact_size - plain - 1, 'c');  // the comment ends with a NUL byte
  }
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  gz_header header{};
  if (!comment.empty()) {
    header.comment = reinterpret_cast<Bytef*>(comment.data());
    header.os = 3;
    deflateSetHeader(&z, &header);
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + comment.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace tests::updater
