#pragma once
// Marks heading lines for the book assembly: the selected page-first headings become chapter
// starts, every other heading stays out of the contents.

#include <string>
#include <string_view>
#include <vector>

#include "pdf/chapter_selector.h"

namespace tomeweave::pdf::pdf {

// A heading line matching a selected heading gets {.chapter-marker epub-type="chapter"} (as many
// times as it was selected), any other gets {.unlisted}. Lines inside fenced code are code, not
// headings, and stay as they are. With no headings the text comes back unchanged.
std::string inject_hidden_chapter_markers(
    std::string_view markdown, const std::vector<chapter_selector::HeadingLine>& headings);

}  // namespace tomeweave::pdf::pdf
