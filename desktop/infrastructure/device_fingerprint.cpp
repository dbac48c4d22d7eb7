/*
 * Supplies the installation's id, reading it from the data folder or generating and saving one. A
 * stored id is used only if the file reads as UTF-8 and, once trimmed, passes is_valid_device_id;
 * otherwise control falls through to generation, which writes the file anew. The caller gets an
 * error only when the data folder cannot be determined or created.
 */
#include "infrastructure/device_fingerprint.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

#include "platform/crypto/crypto.h"
#include "platform/files/files.h"
#include "platform/log/log.h"
#include "platform/unicode/unicode.h"

namespace tomeweave::infrastructure::device_fingerprint {
namespace {

constexpr std::string_view kLogTarget = "tomeweave::infrastructure::device_fingerprint";
namespace fs = std::filesystem;

// Shared by the whole process, so the id is printed once although the file is consulted on every
// call.
std::once_flag g_announced;

void announce(const std::string& id) {
  std::call_once(g_announced, [&] {
    std::fputs(fmt::format("当前设备 ID: {}\n", id).c_str(), stdout);
    std::fflush(stdout);
    platform::log::info(kLogTarget, "当前设备 ID: {}", id);
  });
}

std::string new_device_id() {
  // A UUID's text has 36 characters, 4 of them hyphens; dropping those leaves the 32 digits that
  // is_valid_device_id demands.
  std::string uuid = platform::crypto::uuid_v4();
  std::string id;
  for (char c : uuid) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

// A failure to read, in the words this file's log has always used.
std::string read_failure(const std::error_code& error) {
  // A directory can be opened for reading and fails only at the read itself, so these two codes
  // are taken to mean that the open had succeeded.
  const bool opened = error == std::errc::is_a_directory || error == std::errc::io_error;
  return opened ? "read failed" : "cannot open file";
}

// The whole file as UTF-8 text, or the reason it could not be read as such.
[[nodiscard]] tl::expected<std::string, std::string> read_text(const fs::path& file) {
  auto text = platform::files::read_file(file);
  if (!text) return tl::unexpected(read_failure(text.error()));
  if (!platform::unicode::is_valid_utf8(*text)) {
    return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return std::move(*text);
}

}  // namespace

bool is_valid_device_id(std::string_view text) {
  // The size is in bytes, so a UUID that still has its hyphens, at 36, is refused here.
  if (text.size() != 32) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

AppResult<std::string> get_device_fingerprint(const platform::dirs::Dirs& dirs) {
  fs::path data_dir;
  if (auto support = dirs.application_support()) {
    data_dir = *support / platform::dirs::kDataFolderName;
  } else if (auto home = dirs.home()) {
    data_dir = *home / "Library/Application Support/Corvallo";
  } else {
    return tl::unexpected(AppError::internal("Cannot determine application data directory"));
  }

  std::error_code ec;
  if (!fs::exists(data_dir, ec)) {
    fs::create_directories(data_dir, ec);
    if (ec) {
      return tl::unexpected(
          AppError::internal(fmt::format("Failed to create data directory: {}", ec.message())));
    }
  }

  fs::path file = data_dir / ".device_id";
  if (fs::exists(file, ec)) {
    auto text = read_text(file);
    if (!text) {
      platform::log::warn(kLogTarget, "Failed to read device ID file: {}", text.error());
    } else {
      // Trimming lets a file that ends in a newline pass: its 33 bytes become the 32 required.
      std::string id(platform::unicode::trim(*text));
      if (is_valid_device_id(id)) {
        platform::log::info(kLogTarget, "Loaded existing device ID: {}...", id.substr(0, 8));
        announce(id);
        return id;
      }
      platform::log::warn(kLogTarget, "Invalid device ID found, generating new one");
    }
  }

  std::string id = new_device_id();
  platform::log::info(kLogTarget, "Generated new device ID: {}...", id.substr(0, 8));
  announce(id);

  // A failed save is only logged. The caller still gets the id, but nothing in memory keeps it, so
  // a later call that finds no valid file makes a different one.
  if (auto written = platform::files::write_file(file, id); !written) {
    const std::string reason = written.error().message();
    AppError error = AppError::internal(fmt::format("Failed to write device ID: {}", reason));
    platform::log::warn(kLogTarget, "Failed to save device ID: {}", error.text());
    return id;
  }
  platform::log::info(kLogTarget, "Device ID saved to: {}", file.string());
  return id;
}

AppResult<std::string> get_device_fingerprint() {
  return get_device_fingerprint(platform::dirs::system_dirs());
}

}  // namespace tomeweave::infrastructure::device_fingerprint
