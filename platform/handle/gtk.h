#pragma once
// Owner for GTK top-level windows. GTK keeps every top-level window alive in its own list until
// the window is destroyed, so unref alone would never close one: the owner holds a reference of
// its own and destroys the window when it lets go. A window GTK already destroyed (its user
// closed it) stays valid memory until then, and destroying it again does nothing more: its signal
// handlers went with the first destruction.

#include <gtk/gtk.h>

#include "platform/handle/handle.h"

namespace platform::handle {

inline void destroy_toplevel(GtkWidget* window) noexcept {
  gtk_widget_destroy(window);
  g_object_unref(window);
}
using ToplevelPtr = Owned<GtkWidget, &destroy_toplevel>;

// Takes a top-level window just made by gtk_window_new or a dialog constructor.
inline ToplevelPtr own_toplevel(GtkWidget* window) {
  return ToplevelPtr(GTK_WIDGET(g_object_ref(window)));
}

}  // namespace platform::handle
