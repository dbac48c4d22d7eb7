#include "pdf/chapter_selector.h"

#include "pdf/text_helpers.h"
#include "platform/unicode/unicode.h"

namespace tomeweave::pdf::chapter_selector {

namespace unicode = platform::unicode;

std::optional<HeadingLine> parse_heading_line(std::string_view line) {
  std::string_view t = unicode::trim(line);
  std::size_t marks = 0;
  while (marks < t.size() && t[marks] == '#') ++marks;
  if (marks < 1 || marks > 5) return std::nullopt;
  std::string_view rest = unicode::trim(t.substr(marks));
  if (rest.empty()) return std::nullopt;
  return HeadingLine{std::string(t), std::string(rest), marks};
}

std::optional<HeadingLine> page_first_heading(const mistral_ocr::MistralPage& page) {
  for (std::string_view line : text::split_lines(unicode::trim(page.markdown))) {
    if (!unicode::has_non_white_space(line)) continue;
    auto heading = parse_heading_line(line);
    if (heading && heading->level <= 3) return heading;
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<HeadingLine> select_page_first_headings(
    const std::vector<mistral_ocr::MistralPage>& pages) {
  std::vector<HeadingLine> headings;
  for (const auto& page : pages) {
    if (auto heading = page_first_heading(page)) headings.push_back(std::move(*heading));
  }
  return headings;
}

}  // namespace tomeweave::pdf::chapter_selector
