#pragma once
// The device's encrypted store of the signed-in account's e-mail address: a 32-byte key in
// `key.dat` and the encrypted record in `secure_keys.dat`, both in `<application-support>/
// tomeweave`, both mode 0600. A record that cannot be read is never overwritten by a store: losing
// the key locks the store until the user clears it, rather than silently replacing it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/auth.h"
#include "infrastructure/error.h"
#include "platform/json/json.h"

namespace platform::dirs {
class Dirs;
}  // namespace platform::dirs

namespace tomeweave::auth {

inline constexpr std::string_view kStoreFolderName = "tomeweave";
inline constexpr std::string_view kKeyFileName = "key.dat";
inline constexpr std::string_view kStorageFileName = "secure_keys.dat";

// Exactly 32 bytes, kept unchanged across saves.
struct KeySalt {
  std::array<std::uint8_t, 32> bytes{};
};

struct SecureKeyStorage {
  std::optional<std::string> encrypted_email;  // itself encrypted under the same key
  KeySalt key_salt;
};

class KeyManager {
 public:
  // Finds or makes the store folder and the key. A key file is used only when it is a regular
  // file of this user's, of exactly 32 bytes, that no one else may read or write.
  [[nodiscard]] static AppResult<KeyManager> create(const platform::dirs::Dirs& dirs);
  // The same, but a key file that cannot be used is replaced by a new key (for clearing).
  [[nodiscard]] static AppResult<KeyManager> create_replacing_damage(
      const platform::dirs::Dirs& dirs);

  // The stored record, or a fresh one when there is no record file yet.
  [[nodiscard]] AppResult<SecureKeyStorage> load_storage() const;
  [[nodiscard]] AppResult<void> save_storage(const SecureKeyStorage& storage) const;

  [[nodiscard]] AppResult<void> store_email(std::string_view email) const;
  [[nodiscard]] AppResult<std::optional<std::string>> get_email() const;
  // Succeeds on a record that cannot be read, by writing a fresh one.
  [[nodiscard]] AppResult<void> clear_email() const;

  const std::filesystem::path& storage_path() const { return storage_path_; }

 private:
  [[nodiscard]] static AppResult<KeyManager> open(const platform::dirs::Dirs& dirs,
                                                  bool replace_damaged);
  KeyManager(std::filesystem::path storage_path, const EncryptionKey& key)
      : storage_path_(std::move(storage_path)), key_(key) {}

  std::filesystem::path storage_path_;
  EncryptionKey key_;
};

}  // namespace tomeweave::auth

namespace platform::json {

template <>
struct Codec<tomeweave::auth::KeySalt> {
  static std::string expected() { return "an array of length 32"; }
  [[nodiscard]] static bool read(const Value& v, tomeweave::auth::KeySalt& out, Reader& r);
  static Value write(const tomeweave::auth::KeySalt& v, Writer& w);
};

}  // namespace platform::json

namespace tomeweave::auth {

constexpr auto json_record(platform::json::Tag<SecureKeyStorage>) {
  using platform::json::field;
  return platform::json::record<SecureKeyStorage>(
      "SecureKeyStorage", field("encrypted_email", &SecureKeyStorage::encrypted_email),
      field("key_salt", &SecureKeyStorage::key_salt));
}

}  // namespace tomeweave::auth
