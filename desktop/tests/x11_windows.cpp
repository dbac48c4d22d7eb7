/*
 * Finds and inspects another process's windows through an X connection of its own, and asks them
 * to close. The queries share that one connection, so open() must be true before any of them runs.
 * A caller gets a window id from the process id first, then passes it to the other methods; the id
 * can go stale at any moment, in which case the queries answer with zeros or an empty title.
 */
#include "desktop/tests/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tomeweave::testing {
namespace {

Display* as_display(void* d) { return static_cast<Display*>(d); }

}  // namespace

namespace {
// Windows come and go while the tests look at them (WebKit's own, the program's while it
// closes): a request about one that just went away must not end the test process.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
}  // namespace

// The error handler belongs to the whole process, not to this connection.
X11::X11() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignore_x_error); }

X11::~X11() {
  if (display_ != nullptr) XCloseDisplay(as_display(display_));
}

X11::WindowId X11::find_mapped_window(pid_t pid) {
  auto windows = mapped_windows(pid);
  return windows.empty() ? 0 : windows.front();
}

std::vector<X11::WindowId> X11::mapped_windows(pid_t pid) {
  Display* display = as_display(display_);
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::vector<WindowId> found;
  // XQueryTree lists children from the bottom of the stack up, and the result keeps that order.
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
    return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, children[i], &attributes) ||
        attributes.map_state != IsViewable)
      continue;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr) {
      // Xlib hands back format-32 items as longs, even where a long has 64 bits, hence the cast
      // through unsigned long.
      if (items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid)
        found.push_back(children[i]);
      XFree(data);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::pair<int, int> X11::size(WindowId window) {
  XWindowAttributes attributes{};
  // If the window is gone the call leaves the zeroed struct alone, giving {0, 0}.
  XGetWindowAttributes(as_display(display_), window, &attributes);
  return {attributes.width, attributes.height};
}

std::pair<int, int> X11::minimum_size(WindowId window) {
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(as_display(display_), window, &hints, &supplied) ||
      !(hints.flags & PMinSize))
    return {0, 0};
  return {hints.min_width, hints.min_height};
}

std::string X11::title(WindowId window) {
  char* name = nullptr;
  std::string text;
  if (XFetchName(as_display(display_), window, &name) && name != nullptr) {
    text = name;
    XFree(name);
  }
  return text;
}

void X11::request_close(WindowId window) {
  Display* display = as_display(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(display, window, False, NoEventMask, &event);
  // No reply is awaited here, so without the flush the request could sit in Xlib's output buffer.
  XFlush(display);
}

}  // namespace tomeweave::testing
