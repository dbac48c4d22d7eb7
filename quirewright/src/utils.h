#pragma once
// Text-level repairs every page goes through before it becomes a chapter file, and the rule
// that turns a book title into a file-name stem. All are pure and safe to call from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/html/dom.h"

namespace quirewright::utils {

// Drops what article extraction leaves behind (<main> wrappers, the extractor's page id,
// srcset attributes, empty named anchors) and unescapes "&amp;" inside <img> addresses.
std::string clean_conflicting_html(std::string_view html);

// Renumbers heading tags so the page's smallest level becomes h3, the next h4, then h5 and h6
// for every further level, leaving room for the chapter heading above them.
std::string normalize_headings(std::string html);

// normalize_headings(clean_conflicting_html(html)), reading the page's markup once for the passes
// of both where their edits leave the rest of it read as before.
std::string clean_and_normalize_headings(std::string_view html);

// The URL road's name for the same renumbering; the chapter number does not change the result.
std::string format_content_headings(std::string_view html, std::uint32_t chapter_number);

// Links (a and area) with a relative or root-relative address resolved against `base_url`, the
// page the markup came from, as the article extraction does for fetched pages; a fragment-only
// link stays as it is. Unchanged when `base_url` is not an absolute address.
std::string make_links_absolute(std::string_view html, std::string_view base_url);
// The same on a parsed page; true when a link changed.
bool make_links_absolute(platform::html::Node& root, std::string_view base_url);

// The application's file-name stem rule (one implementation for the whole program).
std::string sanitize_filename(std::string_view title);

}  // namespace quirewright::utils
