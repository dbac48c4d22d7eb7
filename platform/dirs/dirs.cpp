/*
 * Works out the folders the program uses from the environment, the password database and the
 * user's user-dirs.dirs file. The derived folders build on the virtual application_support(), so
 * they follow whichever Dirs implementation is in use. A folder that cannot be determined passes
 * up as nullopt, or as an error text where the operating system gives a reason. SystemDirs keeps
 * no state, so each call sees the environment as it is then.
 */
#include "platform/dirs/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace platform::dirs {

namespace {

std::optional<path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  path p(value);
  // Relative XDG values are invalid and must be ignored.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// Looks the key up in user-dirs.dirs and falls back to a folder under home when the file cannot be
// opened or parse_user_dir gives nullopt. Home is required first, even with XDG_CONFIG_HOME set,
// because both the fallback and the $HOME expansion use it.
std::optional<path> user_dir(const Dirs& dirs, std::string_view key, std::string_view fallback) {
  const auto home = dirs.home();
  if (!home) return std::nullopt;
  path config = absolute_env("XDG_CONFIG_HOME").value_or(*home / ".config");
  std::ifstream in(config / "user-dirs.dirs");
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (auto found = parse_user_dir(text.str(), key, *home)) return found;
  }
  return *home / fallback;
}

}  // namespace

std::optional<path> Dirs::data_dir() const {
  auto base = application_support();
  if (!base) return std::nullopt;
  return *base / kDataFolderName;
}

std::optional<path> Dirs::app_dir() const {
  auto base = application_support();
  if (!base) return std::nullopt;
  return *base / kAppFolderName;
}

std::optional<path> Dirs::log_dir() const {
  auto base = app_dir();
  if (!base) return std::nullopt;
  return *base / "logs";
}

std::optional<path> SystemDirs::home() const {
  if (auto from_env = absolute_env("HOME")) return from_env;
  // getpwuid_r puts the strings that entry points to into this buffer, so it must live until
  // pw_dir has been copied into a path.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  // A user without an entry gives return value 0 with a null result, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->pw_dir && *result->pw_dir != '\0') {
    return path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<path> SystemDirs::application_support() const {
  if (auto from_env = absolute_env("XDG_DATA_HOME")) return from_env;
  auto h = home();
  if (!h) return std::nullopt;
  return *h / ".local" / "share";
}

std::optional<path> SystemDirs::downloads() const {
  return user_dir(*this, "XDG_DOWNLOAD_DIR", "Downloads");
}

std::optional<path> SystemDirs::documents() const {
  return user_dir(*this, "XDG_DOCUMENTS_DIR", "Documents");
}

path SystemDirs::temp() const {
  std::error_code ec;
  // The error_code overload reports failure through ec, where the plain one would throw.
  path p = std::filesystem::temp_directory_path(ec);
  return ec ? path("/tmp") : p;
}

tl::expected<path, std::string> SystemDirs::current_dir() const {
  std::error_code ec;
  path p = std::filesystem::current_path(ec);
  if (ec) return tl::unexpected(ec.message());
  return p;
}

tl::expected<path, std::string> SystemDirs::executable() const {
  std::error_code ec;
  path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected(ec.message());
  return p;
}

tl::expected<path, std::string> FixedDirs::current_dir() const {
  if (!current) return tl::unexpected(std::string(std::strerror(ENOENT)));
  return *current;
}

tl::expected<path, std::string> FixedDirs::executable() const {
  if (!executable_path) return tl::unexpected(std::string(std::strerror(ENOENT)));
  return *executable_path;
}

const Dirs& system_dirs() {
  static const SystemDirs dirs;
  return dirs;
}

// Goes through the text line by line, and the last well-formed entry for the key wins: a later one
// set to the home folder clears an earlier result, while a malformed line leaves it alone.
std::optional<path> parse_user_dir(std::string_view file_text, std::string_view key,
                                   const path& home) {
  std::optional<path> found;
  std::size_t start = 0;
  while (start <= file_text.size()) {
    std::size_t end = file_text.find('\n', start);
    if (end == std::string_view::npos) end = file_text.size();
    std::string_view line = file_text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    // The equals sign must follow at once, or XDG_DOWNLOAD_DIR would also match XDG_DOWNLOAD_DIRX.
    if (line.empty() || line.front() != '=') continue;
    line.remove_prefix(1);
    if (line.size() < 2 || line.front() != '"') continue;
    const auto close = line.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string value(line.substr(1, close - 1));
    path resolved;
    if (value.rfind("$HOME", 0) == 0) {
      // Leading slashes go because path's / operator drops its left side when the right is
      // absolute: /Fetched becomes Fetched, then home/Fetched.
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      resolved = rest.empty() ? home : home / rest;
    } else if (!value.empty() && value.front() == '/') {
      resolved = value;
    } else {
      continue;
    }
    // A user folder set to the home folder itself means "disabled".
    found = resolved == home ? std::nullopt : std::optional<path>(resolved);
  }
  return found;
}

}  // namespace platform::dirs
