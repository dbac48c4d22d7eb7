#pragma once
// The X11 side of the running-program tests, kept apart because Xlib's macros (None, Success,
// Bool...) collide with GoogleTest and cpp-httplib.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace tomeweave::testing {

class X11 {
 public:
  using WindowId = unsigned long;

  X11();
  ~X11();
  X11(const X11&) = delete;
  X11& operator=(const X11&) = delete;
  bool open() const { return display_ != nullptr; }

  // The mapped top-level window of the process, found by the process id GTK puts on it; 0 when
  // there is none yet.
  WindowId find_mapped_window(pid_t pid);
  // Every mapped top-level window of the process, in stacking order from the bottom.
  std::vector<WindowId> mapped_windows(pid_t pid);
  std::pair<int, int> size(WindowId window);
  std::pair<int, int> minimum_size(WindowId window);
  std::string title(WindowId window);
  // What a window manager sends when the user clicks the close button (WM_DELETE_WINDOW).
  void request_close(WindowId window);

 private:
  void* display_;
};

}  // namespace tomeweave::testing
