#pragma once
// The chapter-files road without the files: the tab and URL roads hand their chapter documents
// over in memory and write them to disk only when the working folder is kept.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "epub_generator.h"

namespace quirewright::epub_generator {

struct HtmlChapter {
  std::string title;  // plain text, as the table of contents shows it
  std::string html;   // the whole chapter document, head included
};

// What convert_html_files_to_epub_with_options does with files, on documents already in
// memory; images the documents refer to come from `images` (by reference) or else from files
// below `base_dir`.
[[nodiscard]] Result<std::string> convert_html_chapters_to_epub(
    const std::vector<HtmlChapter>& chapters, const std::filesystem::path& base_dir,
    std::string_view title, std::string_view output_file_name,
    const std::filesystem::path& output_dir, const EpubOptions& options,
    std::map<std::string, std::span<const std::uint8_t>> images = {});

}  // namespace quirewright::epub_generator
