#pragma once
// The running shell as the application sees it: events to and from the pages.

#include "app/app_handle.h"
#include "platform/shell/shell.h"

namespace tomeweave {

class ShellAppHandle final : public AppHandle {
 public:
  explicit ShellAppHandle(platform::shell::Shell& shell) : shell_(shell) {}

  platform::shell::Shell& shell() { return shell_; }

  // Events are told, not asked: one the shell cannot deliver (its window has gone, the page
  // never listened) has nobody left to hear about it, so the shell's refusal goes no further.
  void emit_all(std::string_view event, const platform::json::Value& payload) override {
    (void)shell_.emit(event, payload);
  }
  void emit_all_json(std::string_view event, std::string payload_json) override {
    (void)shell_.emit_json(event, std::move(payload_json));
  }
  void emit_to(std::string_view window_label, std::string_view event,
               const platform::json::Value& payload) override {
    (void)shell_.emit_to(window_label, event, payload);
  }
  ListenerId listen(std::string_view event, Handler handler) override {
    return shell_.listen(std::string(event), std::move(handler));
  }
  ListenerId once(std::string_view event, Handler handler) override {
    return shell_.once(std::string(event), std::move(handler));
  }
  void unlisten(ListenerId id) override { shell_.unlisten(id); }
  bool page_listens(std::string_view event) override { return shell_.page_listens(event); }
  void when_page_listens(std::string_view event, std::function<void()> callback) override {
    shell_.when_page_listens(std::string(event), std::move(callback));
  }

 private:
  platform::shell::Shell& shell_;
};

}  // namespace tomeweave
