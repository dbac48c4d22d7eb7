#pragma once
// What the application needs of the running shell: events to and from the pages. The web-view
// shell implements it; tests use a recording stand-in.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace tomeweave {

class AppHandle {
 public:
  using ListenerId = std::uint64_t;
  using Handler = std::function<void(const platform::json::Value& payload)>;

  virtual ~AppHandle() = default;

  // To every window's listeners. May be called from any thread; failures are dropped.
  virtual void emit_all(std::string_view event, const platform::json::Value& payload) = 0;
  // The same with the payload already written as JSON text (large payloads).
  // NOLINTNEXTLINE(performance-unnecessary-value-param): by value for the overrides, which keep it.
  virtual void emit_all_json(std::string_view event, std::string payload_json) {
    auto payload = platform::json::parse(payload_json);
    if (payload) emit_all(event, *payload);
  }
  // To the listeners of one window.
  virtual void emit_to(std::string_view window_label, std::string_view event,
                       const platform::json::Value& payload) = 0;

  // Back-end listeners for events that pages emit. Handlers run on any thread.
  virtual ListenerId listen(std::string_view event, Handler handler) = 0;
  virtual ListenerId once(std::string_view event, Handler handler) = 0;
  virtual void unlisten(ListenerId id) = 0;

  // Whether some page listens for the event now, and a call for when one starts to (at most
  // once per registration). A shell that cannot tell says every page listens.
  virtual bool page_listens(std::string_view event) {
    (void)event;
    return true;
  }
  // NOLINTNEXTLINE(performance-unnecessary-value-param): by value for the overrides, which keep it.
  virtual void when_page_listens(std::string_view event, std::function<void()> callback) {
    (void)event;
    (void)callback;
  }
};

}  // namespace tomeweave
