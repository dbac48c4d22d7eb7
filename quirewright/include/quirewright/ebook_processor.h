#pragma once
// Entry points that turn prepared inputs into a finished book with the default options.

#include <filesystem>
#include <string>
#include <string_view>

#include "quirewright/error.h"

namespace quirewright::ebook_processor {

constexpr std::string_view kLogTarget = "quirewright::ebook_processor";

// One Markdown file (its folder holds the images it references) to an EPUB in `output_dir`.
// Returns the path of the written book.
Result<std::string> convert_markdown_to_epub(const std::filesystem::path& markdown_path,
                                             std::string_view title,
                                             std::string_view output_file_name,
                                             bool with_formula_css,
                                             const std::filesystem::path& output_dir);

// convert_multiple_html_to_epub (the chapter-files road) is declared here by its owner.

}  // namespace quirewright::ebook_processor
