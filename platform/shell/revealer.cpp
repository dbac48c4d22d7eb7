#include "platform/shell/revealer.h"

#include <gio/gio.h>

#include "platform/handle/glib.h"
#include "platform/log/log.h"

namespace platform::shell {
namespace {

namespace fs = std::filesystem;

using platform::handle::GCharPtr;
using platform::handle::GErrorPtr;
using platform::handle::GObjectPtr;
using platform::handle::GVariantPtr;
using platform::handle::message_of;
using platform::handle::out;

constexpr int kDbusTimeoutMs = 5000;

std::string file_uri(const fs::path& path) {
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri ? uri.get() : "";
}

tl::expected<void, std::string> show_items(const std::string& uri) {
  GErrorPtr error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out(error)));
  if (!bus) return tl::unexpected(std::string(message_of(error, "no session bus")));
  const char* items[] = {uri.c_str(), nullptr};
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr, out(error)));
  if (!reply) return tl::unexpected(std::string(message_of(error, "ShowItems failed")));
  return {};
}

class DesktopRevealer final : public Revealer {
 public:
  tl::expected<void, std::string> reveal(const fs::path& canonical) override {
    const std::string uri = file_uri(canonical);
    if (uri.empty()) return tl::unexpected(std::string("cannot form a file URI"));
    auto shown = show_items(uri);
    if (shown) return {};
    platform::log::debug("platform::shell", "No file manager answered ShowItems: {}",
                         shown.error());
    const std::string folder = file_uri(canonical.parent_path());
    GErrorPtr error;
    if (!g_app_info_launch_default_for_uri(folder.c_str(), nullptr, out(error))) {
      return tl::unexpected(std::string(message_of(error, "no file manager")));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<Revealer> desktop_revealer() { return std::make_shared<DesktopRevealer>(); }

}  // namespace platform::shell
