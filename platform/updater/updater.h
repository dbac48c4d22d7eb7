#pragma once
// The self-updater: asks the one configured manifest address whether a newer release is
// published, downloads its archive, verifies the minisign signature with the built-in key and
// puts the new executable in place of the running one.
//
// Nothing touches the disk before the signature holds; the executable is then replaced by a
// rename in its own folder, so a failure at any step leaves the folder as it was.

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/updater/minisign.h"
#include "platform/updater/version.h"

namespace platform::updater {

// The manifest's key for this build's operating system and processor.
inline constexpr std::string_view kPlatformTarget = "linux-x86_64";

struct FetchLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds total_timeout{60'000};
  // A transfer slower than one byte per second for this long is given up.
  std::chrono::seconds stall_timeout{30};
  std::uint64_t max_bytes = 1024 * 1024;
};

struct Settings {
  std::string endpoint;  // https only
  std::string pubkey;    // Base64 of the minisign public-key file
  std::string ca_pem;    // empty: the system's certificate store
  std::string current_version;
  std::string user_agent;
  std::filesystem::path executable;  // the file an installation replaces
  std::string target = std::string(kPlatformTarget);
  FetchLimits manifest_limits{.total_timeout = std::chrono::seconds(30), .max_bytes = 1024 * 1024};
  FetchLimits download_limits{.total_timeout = std::chrono::minutes(30),
                              .max_bytes = 512ull * 1024 * 1024};
  std::uint64_t max_executable_bytes = 1024ull * 1024 * 1024;
};

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as the manifest wrote it (checked RFC 3339)
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

// The manifest as JSON text; fails with the reason it cannot serve `target`.
[[nodiscard]] tl::expected<Update, std::string> parse_manifest(std::string_view text,
                                                               std::string_view target);

// Writes `contents` as the new `executable`: a temporary file beside it, flushed, mode 0755,
// renamed over it. On failure the temporary file is gone and the old executable untouched.
[[nodiscard]] tl::expected<void, std::string> replace_executable(
    const std::filesystem::path& executable, std::string_view contents);

class Updater {
 public:
  using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

  // Fails when the settings are unusable (no https endpoint, a key or version that does not
  // parse).
  [[nodiscard]] static tl::expected<Updater, std::string> create(Settings settings);

  // The newer release the manifest offers, or nothing.
  [[nodiscard]] tl::expected<std::optional<Update>, std::string> check() const;

  // Downloads, verifies and installs. `on_finished` runs once the whole archive has arrived. The
  // program inside must carry the announced version, newer than the running one.
  [[nodiscard]] tl::expected<void, std::string> download_and_install(
      const Update& update, const ChunkCallback& on_chunk,
      const std::function<void()>& on_finished) const;

  const Settings& settings() const { return settings_; }

 private:
  [[nodiscard]] tl::expected<platform::http::Response, std::string> fetch(
      const std::string& url, std::string_view accept, const FetchLimits& limits,
      const ChunkCallback& on_chunk) const;

  Updater(Settings settings, PublicKey key, Version current)
      : settings_(std::move(settings)), key_(key), current_(std::move(current)) {}

  Settings settings_;
  PublicKey key_;
  Version current_;
};

}  // namespace platform::updater
