#pragma once
// The chapter-files road: one HTML file per chapter, or (for the tab and URL roads) the chapter
// documents in memory, written to disk only when the working folder is kept.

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

// Each file's body is normalised through Markdown into an XHTML chapter titled by the file's
// <title> (else its stem); images are collected from the files as written. Ends in
// assemble_book(), so the returned path is the one actually written.
[[nodiscard]] Result<std::string> convert_html_files_to_epub_with_options(
    const std::vector<std::filesystem::path>& html_paths, std::string_view title,
    std::string_view output_file_name, const std::filesystem::path& output_dir,
    const EpubOptions& options);

// The files' bodies merged into "content.html" beside the first file (for whoever inspects the
// working folder), then the files converted as convert_html_files_to_epub_with_options does.
[[nodiscard]] Result<std::string> merge_and_convert_html_files(
    const std::vector<std::filesystem::path>& html_paths, std::string_view title,
    std::string_view output_file_name, const std::filesystem::path& output_dir);

}  // namespace quirewright::epub_generator
