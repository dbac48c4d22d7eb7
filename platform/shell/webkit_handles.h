#pragma once
// Owners for the WebKit and cairo values the shell creates that are not GObjects (GObjects use
// platform::handle::GObjectPtr).

#include <cairo.h>
#include <webkit2/webkit2.h>

#include "platform/handle/glib.h"

namespace platform::shell {

using ScriptMessageReplyPtr =
    handle::Owned<WebKitScriptMessageReply, &webkit_script_message_reply_unref>;
using UserScriptPtr = handle::Owned<WebKitUserScript, &webkit_user_script_unref>;
using ApplicationInfoPtr = handle::Owned<WebKitApplicationInfo, &webkit_application_info_unref>;
using CairoSurfacePtr = handle::Owned<cairo_surface_t, &cairo_surface_destroy>;

}  // namespace platform::shell
