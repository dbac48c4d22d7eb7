#include "platform/shell/commands.h"

#include "platform/shell/shell.h"

namespace platform::shell {
namespace {

namespace fs = std::filesystem;

[[nodiscard]] tl::expected<void, std::string> raise(Shell& shell, const std::string& label) {
  if (auto r = shell.set_always_on_top(label, true); !r)
    return tl::unexpected("Failed to set always on top: " + r.error());
  if (auto r = shell.focus_window(label); !r)
    return tl::unexpected("Failed to focus window: " + r.error());
  if (auto r = shell.show_window(label); !r)
    return tl::unexpected("Failed to show window: " + r.error());
  // The window comes forward and then goes back to being an ordinary window.
  shell.post_to_main_after(std::chrono::milliseconds(100),
                           [&shell, label] { (void)shell.set_always_on_top(label, false); });
  return {};
}

}  // namespace

tl::expected<json::Value, std::string> bring_window_to_front(Shell& shell,
                                                             const std::string& window_label) {
  if (auto r = raise(shell, window_label); !r) return tl::unexpected(r.error());
  return json::Value("Window brought to front successfully");
}

tl::expected<json::Value, std::string> bring_window_to_front_and_navigate(
    Shell& shell, const std::string& window_label, const std::string& page) {
  if (auto r = raise(shell, window_label); !r) return tl::unexpected(r.error());
  if (auto r = shell.emit("navigate_to_page", json::Value(page)); !r)
    return tl::unexpected("Failed to emit navigation event: " + r.error());
  return json::Value("Window brought to front and navigated to page: " + page);
}

tl::expected<json::Value, std::string> get_app_version(const Shell& shell) {
  return json::Value(shell.context().version);
}

tl::expected<json::Value, std::string> health_check() {
  return json::Value("Desktop app is running normally");
}

tl::expected<json::Value, std::string> reveal_file_in_folder(
    Revealer& revealer, const std::filesystem::path& file_path) {
  std::error_code ec;
  // status() follows links, so a dangling link counts as missing.
  if (file_path.empty() || !fs::exists(fs::status(file_path, ec)))
    return tl::unexpected(std::string("FILE_NOT_FOUND"));
  const fs::path canonical = fs::canonical(file_path, ec);
  if (ec) return tl::unexpected("Failed to reveal file: " + ec.message());
  if (auto r = revealer.reveal(canonical); !r)
    return tl::unexpected("Failed to reveal file: " + r.error());
  return json::Value();
}

}  // namespace platform::shell
