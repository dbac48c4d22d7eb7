#pragma once
// The Markdown road of the EPUB writer: one Markdown file, cut into chapters, into the book
// assembly.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "epub_generator.h"

namespace quirewright::epub_generator {

// The Markdown road: one Markdown file, split into chapters at marked headings
// ({.chapter-marker}) or else at every first-level heading.
[[nodiscard]] Result<std::string> convert_markdown_to_epub_with_options(
    const std::filesystem::path& markdown_path, std::string_view title,
    std::string_view output_file_name, bool with_formula_css,
    const std::filesystem::path& output_dir, const EpubOptions& options);

// The same on Markdown text in memory, whose references are resolved below `base_dir`; `images`
// (reference -> bytes, the caller's until the call returns) stand in for files there. The text is
// taken over and let go as its chapters are made.
[[nodiscard]] Result<std::string> convert_markdown_text_to_epub_with_options(
    std::string markdown, const std::filesystem::path& base_dir, std::string_view title,
    std::string_view output_file_name, bool with_formula_css,
    const std::filesystem::path& output_dir, const EpubOptions& options,
    std::map<std::string, std::span<const std::uint8_t>> images = {});

// The road's chapters of a Markdown text: cut at marked headings when there are any, else at
// first-level headings.
std::vector<Chapter> markdown_chapters(std::string_view markdown);
// The same of a text taken over, which goes back to the system as it is read: a book's text runs
// to a hundred megabytes and more, and the chapters of a richly marked one to more again.
std::vector<Chapter> markdown_chapters_of_taken(std::string markdown);

std::vector<Chapter> split_by_h1(std::string_view markdown);

// The styles the Markdown road adds for rendered formulas (math-display, math-inline, ...).
std::string formula_stylesheet_block();

}  // namespace quirewright::epub_generator
