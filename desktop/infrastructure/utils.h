#pragma once
// Small helpers shared by the conversion commands.

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "infrastructure/settings.h"

namespace tomeweave::infrastructure::utils {

// Shows a file in the desktop's file manager.
class FileRevealer {
 public:
  virtual ~FileRevealer() = default;
  // `file` is canonical. The error is a description for the log.
  virtual tl::expected<void, std::string> reveal(const std::filesystem::path& file) = 0;
};

// Asks the file manager over D-Bus to select the file; when none answers, opens the containing
// folder with the desktop's default handler. Never goes through a shell.
class DesktopRevealer final : public FileRevealer {
 public:
  tl::expected<void, std::string> reveal(const std::filesystem::path& file) override;
};

FileRevealer& desktop_revealer();

}  // namespace tomeweave::infrastructure::utils

namespace tomeweave {

// Reveals a finished book when the user asked for it. Failures are logged as warnings and never
// reach the caller.
void maybe_reveal_file(
    const infrastructure::settings::UserSettings& settings, const std::filesystem::path& file,
    infrastructure::utils::FileRevealer& revealer = infrastructure::utils::desktop_revealer());

}  // namespace tomeweave
