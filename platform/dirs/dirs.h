#pragma once
// Where the program keeps and finds its files on Linux. Every caller takes a `const Dirs&`, so
// tests hand in fixed folders (or none at all) instead of touching the user's home.

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::dirs {

using std::filesystem::path;

inline constexpr std::string_view kDataFolderName = "Corvallo";
inline constexpr std::string_view kAppFolderName = "Corvallo.Tomeweave";
inline constexpr std::string_view kLogFileName = "Tomeweave.log";

class Dirs {
 public:
  virtual ~Dirs() = default;

  // The user's application-support folder: $XDG_DATA_HOME, else ~/.local/share.
  virtual std::optional<path> application_support() const = 0;
  virtual std::optional<path> home() const = 0;
  // The XDG user folders, else ~/Downloads and ~/Documents.
  virtual std::optional<path> downloads() const = 0;
  virtual std::optional<path> documents() const = 0;
  virtual path temp() const = 0;
  // Errors carry the operating system's description.
  [[nodiscard]] virtual tl::expected<path, std::string> current_dir() const = 0;
  [[nodiscard]] virtual tl::expected<path, std::string> executable() const = 0;

  // <application-support>/Corvallo: config, settings, database, file store.
  std::optional<path> data_dir() const;
  // <application-support>/Corvallo.Tomeweave: the application's own folder.
  std::optional<path> app_dir() const;
  // <app_dir>/logs
  std::optional<path> log_dir() const;
};

// The real folders, read from the environment on every call.
class SystemDirs final : public Dirs {
 public:
  std::optional<path> application_support() const override;
  std::optional<path> home() const override;
  std::optional<path> downloads() const override;
  std::optional<path> documents() const override;
  path temp() const override;
  [[nodiscard]] tl::expected<path, std::string> current_dir() const override;
  [[nodiscard]] tl::expected<path, std::string> executable() const override;
};

// Folders fixed by the caller; an empty member means "cannot be determined".
class FixedDirs final : public Dirs {
 public:
  std::optional<path> application_support_dir;
  std::optional<path> home_dir;
  std::optional<path> downloads_dir;
  std::optional<path> documents_dir;
  path temp_dir = "/tmp";
  std::optional<path> current;
  std::optional<path> executable_path;

  std::optional<path> application_support() const override { return application_support_dir; }
  std::optional<path> home() const override { return home_dir; }
  std::optional<path> downloads() const override { return downloads_dir; }
  std::optional<path> documents() const override { return documents_dir; }
  path temp() const override { return temp_dir; }
  [[nodiscard]] tl::expected<path, std::string> current_dir() const override;
  [[nodiscard]] tl::expected<path, std::string> executable() const override;
};

const Dirs& system_dirs();

// Reads one entry such as XDG_DOWNLOAD_DIR from the text of a user-dirs.dirs file, expanding a
// leading $HOME. A missing entry, or one naming the home folder itself, gives nullopt.
std::optional<path> parse_user_dir(std::string_view file_text, std::string_view key,
                                   const path& home);

}  // namespace platform::dirs
