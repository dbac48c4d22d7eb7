#pragma once
// The read-only application context: identity, the main window, the permission sets and the
// updater settings. Everything here is fixed at build time; nothing is read from a file.

#include <array>
#include <cstdint>
#include <string_view>

namespace platform::shell {

struct WindowConfig {
  std::string_view label;
  std::string_view page;  // path inside the application scheme
  std::string_view title;
  int width = 0;
  int height = 0;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool center = false;
  bool visible = true;
  bool focused = true;
  bool skip_taskbar = false;
};

struct SemVer {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

struct AppContext {
  std::string_view identifier;
  std::string_view product_name;
  std::string_view version;
  SemVer semver;
  std::string_view package_name;
  std::string_view description;
  WindowConfig main_window;
  // Loaded instead of the embedded assets only by debug builds.
  std::string_view dev_url;
  std::string_view updater_endpoint;
  std::string_view updater_pubkey;  // Base64 of the minisign public-key file
  // PEM certificates the updater trusts instead of the system's store (test builds only).
  std::string_view updater_ca_pem;
};

// The context of this build.
const AppContext& app_context();

// The 32x32 RGBA default window icon (4,096 bytes).
const std::array<std::uint8_t, 32 * 32 * 4>& default_window_icon();

// Content-Security-Policy sent with every HTML page of the application scheme.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; frame-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'";

}  // namespace platform::shell
