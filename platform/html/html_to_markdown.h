#pragma once
// HTML to CommonMark (with GFM tables, strikethrough and task lists). Chapters of web pages and
// browser tabs pass through this before they are rendered back to HTML, so the output carries
// no raw HTML but formulas, rebuilt from MathML's own vocabulary (clean_math): scripts, styles,
// embedded frames, objects and forms are dropped, elements without a Markdown form give their
// content only, and links and images whose address runs script (is_scripted_url) are reduced to
// their text.

#include <string>
#include <string_view>

#include "platform/html/dom.h"

namespace platform::html {

// Converts an HTML fragment (such as the inside of a <body>) to Markdown.
std::string html_to_markdown(std::string_view html);
// Converts the children of `node`.
std::string node_to_markdown(const Node& node);

}  // namespace platform::html
