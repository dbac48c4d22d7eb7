#pragma once
// Owners for GLib's reference-counted and allocated values (GObject, GVariant, GBytes, GError,
// strings), for code that talks to GIO and GTK.

#include <glib-object.h>

#include "platform/handle/handle.h"

namespace platform::handle {

// Any GObject, a GTK widget or WebKit object held by a reference of its own included.
template <typename T>
using GObjectPtr = Owned<T, &g_object_unref>;
using GVariantPtr = Owned<GVariant, &g_variant_unref>;
using GBytesPtr = Owned<GBytes, &g_bytes_unref>;
using GErrorPtr = Owned<GError, &g_error_free>;
using GCharPtr = Owned<gchar, &g_free>;
using GMainContextPtr = Owned<GMainContext, &g_main_context_unref>;
using GMainLoopPtr = Owned<GMainLoop, &g_main_loop_unref>;

inline void free_string_list(GSList* list) { g_slist_free_full(list, g_free); }
// A list of strings that owns its strings too (file choosers' answers).
using GStringListPtr = Owned<GSList, &free_string_list>;

// A GError's message, or `fallback` when the call left none.
inline const char* message_of(const GErrorPtr& error, const char* fallback) {
  return error ? error->message : fallback;
}

}  // namespace platform::handle
