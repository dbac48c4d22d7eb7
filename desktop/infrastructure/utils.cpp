#include "infrastructure/utils.h"

#include <gio/gio.h>

#include <memory>

#include "platform/handle/glib.h"
#include "platform/log/log.h"

namespace tomeweave::infrastructure::utils {

namespace {

constexpr std::string_view kLogTarget = "tomeweave::infrastructure::utils";
constexpr int kDbusTimeoutMs = 5000;

using platform::handle::GCharPtr;
using platform::handle::GErrorPtr;
using platform::handle::GObjectPtr;
using platform::handle::GVariantPtr;
using platform::handle::message_of;
using platform::handle::out;

tl::expected<void, std::string> show_items(const std::string& uri) {
  GErrorPtr error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out(error)));
  if (!bus) return tl::unexpected(std::string(message_of(error, "no session bus")));
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr, out(error)));
  if (!reply) return tl::unexpected(std::string(message_of(error, "ShowItems failed")));
  return {};
}

tl::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  GErrorPtr error;
  GCharPtr uri(g_filename_to_uri(folder.c_str(), nullptr, out(error)));
  if (!uri) return tl::unexpected(std::string(message_of(error, "invalid path")));
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, out(error))) {
    return tl::unexpected(std::string(message_of(error, "no handler")));
  }
  return {};
}

}  // namespace

tl::expected<void, std::string> DesktopRevealer::reveal(const std::filesystem::path& file) {
  GErrorPtr error;
  GCharPtr uri(g_filename_to_uri(file.c_str(), nullptr, out(error)));
  if (!uri) return tl::unexpected(std::string(message_of(error, "invalid path")));
  auto shown = show_items(uri.get());
  if (shown) return {};
  platform::log::debug(kLogTarget, "No file manager answered ShowItems: {}", shown.error());
  return open_folder(file.parent_path());
}

FileRevealer& desktop_revealer() {
  static DesktopRevealer revealer;
  return revealer;
}

}  // namespace tomeweave::infrastructure::utils

namespace tomeweave {

namespace {
constexpr std::string_view kLogTarget = "tomeweave";
}  // namespace

void maybe_reveal_file(const infrastructure::settings::UserSettings& settings,
                       const std::filesystem::path& file,
                       infrastructure::utils::FileRevealer& revealer) {
  if (!settings.open_folder_after_conversion) return;
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(file, ec);
  if (ec) {
    platform::log::warn(kLogTarget, "Failed to reveal file in directory: {}", ec.message());
    return;
  }
  if (auto revealed = revealer.reveal(canonical); !revealed) {
    platform::log::warn(kLogTarget, "Failed to reveal file in directory: {}", revealed.error());
  }
}

}  // namespace tomeweave
