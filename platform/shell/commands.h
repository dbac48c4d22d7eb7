#pragma once
// The window and application commands the front end calls through the router. Each takes the
// states it needs and answers the JSON result or the error text the front end receives.

#include <tl/expected.hpp>

#include <filesystem>
#include <string>

#include "platform/json/json.h"
#include "platform/shell/revealer.h"

namespace platform::shell {

class Shell;

// Run on a worker thread; `window_label` is the window that sent the command.
[[nodiscard]] tl::expected<json::Value, std::string> bring_window_to_front(
    Shell& shell, const std::string& window_label);
[[nodiscard]] tl::expected<json::Value, std::string> bring_window_to_front_and_navigate(
    Shell& shell, const std::string& window_label, const std::string& page);
[[nodiscard]] tl::expected<json::Value, std::string> get_app_version(const Shell& shell);
[[nodiscard]] tl::expected<json::Value, std::string> health_check();
// Runs on the main thread, inside the call.
[[nodiscard]] tl::expected<json::Value, std::string> reveal_file_in_folder(
    Revealer& revealer, const std::filesystem::path& file_path);

}  // namespace platform::shell
