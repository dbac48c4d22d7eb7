#pragma once
// Showing a file in the desktop's file manager. It needs no window, so it builds without the
// window shell too.

#include <tl/expected.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace platform::shell {

class Revealer {
 public:
  virtual ~Revealer() = default;
  // The error is a description for the log.
  virtual tl::expected<void, std::string> reveal(const std::filesystem::path& canonical) = 0;
};

// The file manager's D-Bus ShowItems; when none answers, the folder opened with its default
// handler. Never through a shell.
std::shared_ptr<Revealer> desktop_revealer();

}  // namespace platform::shell
