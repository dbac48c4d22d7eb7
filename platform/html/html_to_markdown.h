#pragma once
// HTML to CommonMark (with GFM tables, strikethrough and task lists). Chapters of web pages and
// browser tabs pass through this before they are rendered back to HTML, so the output never
// carries raw HTML: scripts, styles, embedded frames, objects and forms are dropped, elements
// without a Markdown form give their content only, and `javascript:` links and images are
// reduced to their text.

#include <string>
#include <string_view>

#include "platform/html/dom.h"

namespace platform::html {

// Converts an HTML fragment (such as the inside of a <body>) to Markdown.
std::string html_to_markdown(std::string_view html);
// Converts the children of `node`.
std::string node_to_markdown(const Node& node);

// True for URLs that would run script when followed (`javascript:` in any case, with the
// leading blanks and embedded tabs or line breaks browsers ignore).
bool is_script_url(std::string_view url);

}  // namespace platform::html
