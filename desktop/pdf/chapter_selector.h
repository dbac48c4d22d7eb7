#pragma once
// A PDF book's chapters usually begin on a new page with a heading: those page-first headings
// are the chapter starts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/ocr_records.h"

namespace tomeweave::pdf::chapter_selector {

struct HeadingLine {
  std::string line;  // the whole line, trimmed, with its "#" marks
  std::string text;  // what follows the marks, trimmed
  std::size_t level = 0;
  friend bool operator==(const HeadingLine&, const HeadingLine&) = default;
};

// One to five "#", no space needed after them ("#Intro" is a heading), and some text.
std::optional<HeadingLine> parse_heading_line(std::string_view line);

// The page's first non-blank line, when it is a heading of level 1 to 3.
std::optional<HeadingLine> page_first_heading(const mistral_ocr::MistralPage& page);

std::vector<HeadingLine> select_page_first_headings(
    const std::vector<mistral_ocr::MistralPage>& pages);

}  // namespace tomeweave::pdf::chapter_selector
