#pragma once
// The window shell: GTK windows with one web view each, the application's URL scheme serving
// the embedded front end, the IPC bridge to the pages, events both ways and the plug-in
// commands the pages may call.
//
// Threads: GTK and WebKit are touched only on the main thread (the one that created the
// Shell and calls run()). Every public member may be called from any thread; window operations
// called elsewhere are posted to the main thread and awaited with a time limit.

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "platform/shell/assets.h"
#include "platform/shell/context.h"

namespace platform::shell {

class Dialogs;
class FsScope;

// The answer to one call from a page: its JSON result, or the text it is rejected with.
using CallResult = tl::expected<json::Value, std::string>;
// May be called from any thread, once; later calls are ignored.
using Reply = std::function<void(CallResult)>;
// The application's own commands: (calling window's label, command name, arguments, reply).
using CommandHandler = std::function<void(
    const std::string& window_label, const std::string& command, json::Value args, Reply reply)>;
using EventHandler = std::function<void(const json::Value& payload)>;
using ListenerId = std::uint64_t;

// The event a window's page receives when the user asks to close it.
inline constexpr std::string_view kCloseRequestedEvent = "tomeweave://close-requested";
// Scheme and host of the application's own pages.
inline constexpr std::string_view kAppOrigin = "tomeweave://localhost";

struct Options {
  const AppContext* context = &app_context();
  AssetTable assets;
  // Persistent web storage (local storage survives restarts); empty: ephemeral storage.
  std::filesystem::path web_data_dir;
  std::filesystem::path web_cache_dir;
  // "$APPDATA" and "$TEMP" of the file-system scope.
  std::filesystem::path app_data_dir;
  std::filesystem::path temp_dir;
  // Lets WebKitWebDriver drive the main window.
  bool automation = false;
  // Load the main page from the context's development server (honoured only in debug builds).
  bool use_dev_server = false;
  // The process's own arguments, for restart.
  std::vector<std::string> argv;
  // Opens an outside address in the system's browser; default: GIO's handler for the scheme.
  std::function<tl::expected<void, std::string>(const std::string& url)> open_external;
  // Default: GTK's dialogs.
  std::shared_ptr<Dialogs> dialogs;
  // Runs before a restart replaces the process (frees the HTTP bridge's port).
  std::function<void()> before_restart;
  // How long a call from another thread waits for the main thread.
  std::chrono::milliseconds main_thread_timeout{10000};
};

// The data and cache folders of the persistent web storage.
std::filesystem::path default_web_data_dir(const AppContext& context);
std::filesystem::path default_web_cache_dir(const AppContext& context);
// "$APPDATA": the user's application-support folder joined with the identifier.
std::filesystem::path default_app_data_dir(const AppContext& context);

// Every plug-in command the shell itself answers ("plugin:fs|stat"), in name order, whichever
// window's permissions grant it.
std::vector<std::string> plugin_command_names();

struct MonitorGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int scale_factor = 1;
};

struct WindowState {
  bool visible = false;
  bool keep_above = false;
  int width = 0;  // inner size
  int height = 0;
  std::string uri;  // of the page shown
  bool hardware_acceleration = true;
};

struct WindowSpec {
  std::string label;
  std::string page;  // path inside the application scheme, "formula-renderer.html"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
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
  // Whether the engine may composite the page with the GPU. Without a GPU the compositor's GL
  // runs on the CPU, and a page that repaints often pays for it on every frame.
  bool hardware_acceleration = true;

  static WindowSpec from(const WindowConfig& config);
};

class Shell {
 public:
  // Initialises GTK and the web context; fails without a display.
  [[nodiscard]] static tl::expected<std::unique_ptr<Shell>, std::string> create(Options options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const AppContext& context() const;
  FsScope& fs_scope();

  void set_command_handler(CommandHandler handler);
  // Runs once on the main thread, after the main window has opened.
  void set_setup_hook(std::function<void(Shell&)> hook);

  // Opens the context's main window, calls the setup hook and runs the event loop until the
  // last window has closed (status 0) or exit() was asked for. 101 when the main window cannot
  // be opened. Main thread only.
  int run();
  // Ends run() with this status.
  void exit(int status);
  // Replaces the process with a fresh start of our own executable and its original arguments.
  [[nodiscard]] tl::expected<void, std::string> restart();

  void post_to_main(std::function<void()> task);
  // Runs `task` on the main thread after `delay`; dropped when the Shell is gone by then.
  void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> task);
  bool on_main_thread() const;

  // Events to every window's listeners (and the listeners registered here), or to one window.
  // From any thread; delivery to pages happens on the main thread.
  [[nodiscard]] tl::expected<void, std::string> emit(std::string_view event,
                                                     const json::Value& payload);
  // To every page, with the payload already written as JSON text (back-end listeners, which
  // take values, see it only when it parses).
  [[nodiscard]] tl::expected<void, std::string> emit_json(std::string_view event,
                                                          std::string payload_json);
  [[nodiscard]] tl::expected<void, std::string> emit_to(std::string_view window_label,
                                                        std::string_view event,
                                                        const json::Value& payload);
  // Listeners for events emitted by pages or by emit(); they run on the emitting thread (the
  // main thread for page events) and must not block.
  ListenerId listen(std::string event, EventHandler handler);
  ListenerId once(std::string event, EventHandler handler);
  // The same for events that the page of one window emitted: the page of any other window, and
  // the back end itself, cannot reach these listeners.
  ListenerId listen_from(std::string window_label, std::string event, EventHandler handler);
  ListenerId once_from(std::string window_label, std::string event, EventHandler handler);
  // Called on the main thread when a window's page will answer nothing any more: its web
  // process ended (the window still stands) or the window is gone.
  ListenerId on_page_gone(
      std::function<void(const std::string& window_label, bool window_remains)> handler);
  void unlisten(ListenerId id);
  // Whether some page listens for the event now; and a call (on the main thread, once) for as
  // soon as one does, so a payload that arrives before the page is ready is not lost.
  bool page_listens(std::string_view event);
  void when_page_listens(std::string event, std::function<void()> callback);

  [[nodiscard]] tl::expected<void, std::string> create_window(const WindowSpec& spec);
  bool has_window(std::string_view label);
  std::vector<std::string> window_labels();
  // The monitor the window is on; with an empty label, the primary monitor.
  [[nodiscard]] tl::expected<MonitorGeometry, std::string> monitor_geometry(std::string_view label);
  // Size of the window with its frame, in logical pixels.
  [[nodiscard]] tl::expected<std::pair<int, int>, std::string> outer_size(std::string_view label);
  // Whether the window system lets a program place its windows (X11 does, Wayland does not).
  bool can_place_windows();
  [[nodiscard]] tl::expected<void, std::string> move_window(std::string_view label, int x, int y);
  // As if the user closed it: a page that listens for the close request decides.
  [[nodiscard]] tl::expected<void, std::string> close_window(std::string_view label);
  [[nodiscard]] tl::expected<void, std::string> destroy_window(std::string_view label);
  [[nodiscard]] tl::expected<void, std::string> set_always_on_top(std::string_view label,
                                                                  bool on_top);
  [[nodiscard]] tl::expected<void, std::string> focus_window(std::string_view label);
  [[nodiscard]] tl::expected<void, std::string> show_window(std::string_view label);
  [[nodiscard]] tl::expected<WindowState, std::string> window_state(std::string_view label);
  [[nodiscard]] tl::expected<void, std::string> resize_window(std::string_view label, int width,
                                                              int height);

  // Runs a script in a window's page and answers its value as JSON text (promises are
  // awaited). Used by tests and diagnostics.
  [[nodiscard]] tl::expected<std::string, std::string> evaluate(std::string_view label,
                                                                std::string script,
                                                                std::chrono::milliseconds timeout);
  // The visible part of a window's page as PNG bytes, as the engine drew it. For tests and
  // diagnostics as well.
  [[nodiscard]] tl::expected<std::string, std::string> snapshot_png(
      std::string_view label, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::shell
