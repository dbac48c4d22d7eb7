// The chapter-files road: one HTML file per chapter, each normalised by a pass through
// Markdown, then the common book assembly.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <set>
#include <system_error>
#include <tuple>

#include "chapter_files.h"
#include "ebook_processor_log.h"
#include "epub_generator.h"
#include "platform/files/files.h"
#include "platform/html/dom.h"
#include "platform/html/html_to_markdown.h"
#include "platform/html/markup_scan.h"
#include "platform/html/text_forms.h"
#include "platform/html/xhtml.h"
#include "platform/log/log.h"
#include "platform/markdown/markdown.h"
#include "platform/markdown/prose.h"
#include "platform/regex/regex.h"
#include "platform/runtime/runtime.h"
#include "platform/unicode/unicode.h"

namespace quirewright {

namespace {

namespace fs = std::filesystem;
using platform::regex::Options;
using platform::regex::Regex;

// Reads a whole file that must be UTF-8; the error is the system's (or the decoder's) text.
tl::expected<std::string, std::string> read_utf8(const fs::path& path) {
  auto text = platform::files::read_utf8(path);
  if (!text) return tl::make_unexpected(text.error().message());
  return std::move(*text);
}

// A path whose parent cannot be taken: empty, or a file-system root.
bool has_parent(const fs::path& path) { return path.has_relative_path(); }

// The chapter files carry their titles already escaped for HTML; decoding once here keeps the
// book from showing "R&amp;D" where the page said "R&D".
std::string decode_title(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    std::size_t semi = text.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      continue;
    }
    std::string_view name = text.substr(i + 1, semi - i - 1);
    std::optional<char32_t> decoded;
    if (name == "amp") {
      decoded = U'&';
    } else if (name == "lt") {
      decoded = U'<';
    } else if (name == "gt") {
      decoded = U'>';
    } else if (name == "quot") {
      decoded = U'"';
    } else if (name == "apos") {
      decoded = U'\'';
    } else if (name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      char32_t value = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0 || value > 0x10FFFF) {
          ok = false;
          break;
        }
        value = value * (hex ? 16u : 10u) + static_cast<char32_t>(d);
      }
      if (ok && value > 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
        decoded = value;
      }
    }
    if (!decoded) {
      out += '&';
      continue;
    }
    platform::unicode::append_utf8(out, *decoded);
    i = semi;
  }
  return out;
}

struct ChapterPatterns {
  Regex title = Regex::fixed("<title>([^<]*)</title>");
  // The heading's text is the one line the renderer reads above the underline: a line ends at a
  // line feed or at a lone carriage return, so the text starts after either and holds no lone
  // carriage return (a CR LF's CR stays with it).
  Regex setext_1 =
      Regex::fixed(fmt::format("(^|\r)([^\r\n]+\r?)\n={{3,}}{}*$", platform::regex::kWhiteSpace),
                   Options{.multi_line = true});
  Regex setext_2 =
      Regex::fixed(fmt::format("(^|\r)([^\r\n]+\r?)\n-{{3,}}{}*$", platform::regex::kWhiteSpace),
                   Options{.multi_line = true});
  Regex rule_paragraph =
      Regex::fixed(fmt::format("<p>{0}*[=\\x2D]{{3,}}{0}*</p>", platform::regex::kWhiteSpace),
                   Options{.dot_matches_newline = true});
};

const ChapterPatterns& patterns() {
  static const ChapterPatterns kPatterns;
  return kPatterns;
}

// The inside of the first "<body...>...</body>", as the pattern "(?s)<body[^>]*>(.*?)</body>"
// finds it. Written as plain searches: a capture over a long page costs the regex engine far
// more than the search itself. Only the first "<body" can start a match, because any later one
// would have to find its "</body>" after the same or a later ">".
std::optional<std::string_view> body_of(std::string_view html) {
  std::size_t open = html.find("<body");
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t gt = html.find('>', open + 5);
  if (gt == std::string_view::npos) return std::nullopt;
  std::size_t close = html.find("</body>", gt + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return html.substr(gt + 1, close - gt - 1);
}

std::string chapter_title(std::string_view html, const fs::path& path) {
  if (auto m = patterns().title.find(html)) return decode_title(m->str(1));
  std::string stem = path.stem().string();
  if (!stem.empty() && platform::unicode::is_valid_utf8(stem)) return stem;
  return "Chapter";
}

}  // namespace

namespace epub_generator {

// Setext headings become ATX headings where the renderer reads an underlined heading: a line of
// a code block, a raw HTML block or a comment is neither a heading's text nor its underline, a
// row of = or - below an ATX heading, a list item or a rule is a line of its own (rewriting it
// would change how the lines after it read, code included), and nothing the underline takes
// with it may be code.
std::string setext_to_atx(std::string markdown) {
  // An underline is a line of three marks at least, so a text without one needs no search of
  // its lines by the pattern.
  const std::tuple<const Regex*, std::string_view, std::string_view> passes[] = {
      {&patterns().setext_1, "$1# $2", "\n==="}, {&patterns().setext_2, "$1## $2", "\n---"}};
  for (const auto& pass : passes) {
    const Regex& pattern = *std::get<0>(pass);
    const std::string_view replacement = std::get<1>(pass);
    if (markdown.find(std::get<2>(pass)) == std::string::npos || !pattern.search(markdown)) {
      continue;
    }
    const platform::markdown::ProseMap map(markdown);
    auto prose = [&](const platform::regex::Match& m) {
      const std::size_t text_begin = m.position + m.str(1).size();
      const std::size_t text_end = text_begin + m.str(2).size();
      return map.line_kind(text_begin) == platform::markdown::LineKind::Text &&
             map.is_setext_underline(text_end + 1) && map.is_prose(text_end, m.end());
    };
    markdown = pattern.replace_all(markdown, prose, [&](const platform::regex::Match& m) {
      return pattern.expand(m, replacement);
    });
  }
  return markdown;
}

namespace {

// Where the rendered markup enters and leaves table cells: the offsets of the tags that open and
// close a cell, each with the number of cells open after it.
std::vector<std::pair<std::size_t, int>> cell_depths(
    std::string_view html, const std::vector<platform::html::MarkupSpan>& spans) {
  std::vector<std::pair<std::size_t, int>> out;
  int depth = 0;
  for (const platform::html::MarkupSpan& span : spans) {
    if (span.part != platform::html::MarkupPart::Tag || html[span.begin] != '<') continue;
    std::string_view tag =
        html.substr(span.begin + 1, std::min<std::size_t>(4, span.end - span.begin - 1));
    const bool closing = tag.starts_with('/');
    if (closing) tag.remove_prefix(1);
    if (tag.size() < 2 || (tag.substr(0, 2) != "td" && tag.substr(0, 2) != "th")) continue;
    if (tag.size() > 2 && std::isalnum(static_cast<unsigned char>(tag[2])) != 0) continue;
    depth = std::max(0, depth + (closing ? -1 : 1));
    out.emplace_back(span.begin, depth);
  }
  return out;
}

}  // namespace

std::string markdown_pass(platform::html::Document body) {
  std::string markdown = platform::html::node_to_markdown(body.root());
  body = platform::html::Document();
  std::string rendered = platform::markdown::render_html(setext_to_atx(std::move(markdown)));
  // The renderer writes code as escaped text, so only a paragraph of its own can match; the
  // view keeps raw markup's values and comments out all the same. A table cell's rule of
  // dashes is the cell's text (a value the table leaves out), not an underline left over.
  if (!patterns().rule_paragraph.search(rendered)) return rendered;
  const std::vector<platform::html::MarkupSpan> spans = platform::html::scan_markup(rendered);
  const auto cells = cell_depths(rendered, spans);
  const platform::regex::Regex::Accept outside_cells = [&cells](const platform::regex::Match& m) {
    auto after = std::upper_bound(cells.begin(), cells.end(), m.position,
                                  [](std::size_t at, const auto& c) { return at < c.first; });
    return after == cells.begin() || std::prev(after)->second == 0;
  };
  return patterns().rule_paragraph.replace_all_in_view(
      rendered, platform::html::markup_view(rendered, spans, true, false), outside_cells,
      [](const platform::regex::Match&) { return std::string(); });
}

}  // namespace epub_generator

namespace {

// A page's body through Markdown and back: the chapter the book holds, parsed once after the
// pass and cleaned for the book. Each form of the page is let go once the next is made: on the
// workers, what one page holds at a time is what every worker holds at the peak.
epub_generator::Chapter through_markdown(std::string title, platform::html::Document body) {
  std::string rendered = epub_generator::markdown_pass(std::move(body));
  return epub_generator::chapter_from_html(std::move(title), rendered);
}

bool mentions_reference(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lowered.find("src") != std::string::npos || lowered.find("href") != std::string::npos;
}

// A chapter file read: its body parsed for the pass through Markdown, and the images its head (or
// anything outside the body) refers to, which the book carries too.
epub_generator::PageChapter read_chapter(std::string title, std::string_view html) {
  epub_generator::PageChapter chapter;
  chapter.title = std::move(title);
  const std::optional<std::string_view> body = body_of(html);
  chapter.body =
      platform::html::parse_fragment(platform::html::drop_non_xml_chars(body.value_or(html)));
  if (body) {
    const std::size_t begin = static_cast<std::size_t>(body->data() - html.data());
    std::string outside(html.substr(0, begin));
    outside += html.substr(begin + body->size());
    if (mentions_reference(outside)) {
      platform::html::Document rest = platform::html::parse_fragment(outside);
      chapter.outside_images = epub_generator::image_references(rest.root());
    }
  }
  return chapter;
}

void append_parsed_text(platform::html::Node& parent, std::string_view text) {
  platform::html::Node* last = parent.last_child();
  if (last != nullptr && last->is_text()) {
    last->append_text(text);
  } else {
    parent.append_child(platform::html::make_text(std::string(text)));
  }
}

}  // namespace

namespace epub_generator {

std::string as_parsed(std::string_view text) {
  const std::string clean = platform::html::drop_non_xml_chars(text);
  std::string out;
  out.reserve(clean.size());
  std::size_t i = 0;
  while (i < clean.size()) {
    const auto u = static_cast<unsigned char>(clean[i]);
    if (u == '\r') {
      out += '\n';
      i += clean.compare(i, 2, "\r\n") == 0 ? 2 : 1;
      continue;
    }
    if (u < 0x80) {
      if (u == 0x7F) {
        platform::unicode::append_utf8(out, platform::unicode::kReplacementCharacter);
      } else {
        out += static_cast<char>(u);
      }
      ++i;
      continue;
    }
    std::size_t next = i;
    char32_t c = 0;
    platform::unicode::next_scalar(clean, next, c);
    // The parser reads control characters and noncharacters as U+FFFD.
    if ((c >= 0x80 && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) {
      platform::unicode::append_utf8(out, platform::unicode::kReplacementCharacter);
    } else {
      out.append(clean, i, next - i);
    }
    i = next;
  }
  return out;
}

std::string chapter_heading(std::uint64_t n, std::string_view title) {
  std::string heading = fmt::format("{}.", n);
  // White space as HTML shows it: the ASCII kinds; the Unicode ones are trimmed at the ends only.
  const std::string_view trimmed = platform::unicode::trim(title);
  if (trimmed.empty()) return heading;
  heading += ' ';
  platform::html::append_collapsed_space(heading, trimmed);
  return heading;
}

void MergedPreview::add(const std::filesystem::path& file, std::string_view document, bool last) {
  ++documents_;
  auto body = body_of(document);
  if (!body) {
    platform::log::warn(ebook_processor::kLogTarget, "Could not extract body from chapter file: {}",
                        platform::html::quoted(file));
    return;
  }
  merged_ += *body;
  if (!last) merged_ += "\n<hr />\n";
}

Result<void> MergedPreview::write(const std::filesystem::path& folder, std::string_view title) {
  const fs::path merged_path = folder / "content.html";
  const std::string document = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n    <meta charset=\"UTF-8\">\n"
      "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "    <title>{}</title>\n</head>\n<body>\n    {}\n</body>\n</html>",
      platform::html::escape_text(title), platform::unicode::trim(merged_));
  merged_.clear();
  if (auto written = platform::files::write_file(merged_path, document); !written) {
    return tl::make_unexpected(ConverterError::file(
        fmt::format("Failed to write merged HTML file: {}", written.error().message())));
  }
  platform::log::info(ebook_processor::kLogTarget,
                      "Merged {} chapter files into: {} (size: {} bytes, {} KB)", documents_,
                      platform::html::quoted(merged_path), document.size(), document.size() / 1024);
  return {};
}

namespace {

void log_merge_start(std::size_t files) {
  platform::log::info(ebook_processor::kLogTarget,
                      "Starting convert_multiple_html_to_epub with {} files", files);
}

void log_merge_folder(const fs::path& folder) {
  platform::log::info(ebook_processor::kLogTarget, "Temp directory: {}",
                      platform::html::quoted(folder));
  platform::log::info(ebook_processor::kLogTarget, "Merging chapters into: {}",
                      platform::html::quoted(folder / "content.html"));
}

void log_result(const Result<std::string>& result) {
  platform::log::info(ebook_processor::kLogTarget, "EPUB conversion result: {}",
                      platform::html::quoted(std::string_view(result ? "Success" : "Failed")));
}

}  // namespace

void log_road_chapters(std::string_view target, std::size_t count, bool written) {
  if (written) {
    platform::log::info(target, "Generated {} chapter HTML files", count);
    platform::log::info(target, "Converting {} HTML files to EPUB...", count);
  } else {
    platform::log::info(target, "Converting {} chapters to EPUB...", count);
  }
}

Result<std::string> convert_road_chapters_to_epub(
    std::vector<PageChapter> chapters, MergedPreview* kept, const std::filesystem::path& work_dir,
    std::string_view title, std::string_view output_file_name,
    const std::filesystem::path& output_dir,
    std::map<std::string, std::span<const std::uint8_t>> images) {
  if (kept != nullptr && chapters.empty()) {
    log_merge_start(0);
    return tl::make_unexpected(ConverterError::file("No HTML inputs provided"));
  }
  if (kept != nullptr) {
    log_merge_start(chapters.size());
    log_merge_folder(work_dir);
    if (auto written = kept->write(work_dir, title); !written) {
      return tl::make_unexpected(written.error());
    }
    platform::log::info(ebook_processor::kLogTarget,
                        "Chapter merging completed, starting EPUB conversion...");
  } else {
    platform::log::info(ebook_processor::kLogTarget,
                        "Starting EPUB conversion of {} chapters held in memory", chapters.size());
  }
  auto result = convert_page_chapters_to_epub(
      std::move(chapters), std::nullopt, title, output_file_name, output_dir,
      EpubOptions{.custom_css = std::nullopt, .include_title_page = true}, std::move(images));
  log_result(result);
  return result;
}

platform::html::Document chapter_body(std::string_view heading, std::string_view url,
                                      platform::html::Document content) {
  using platform::html::make_element;
  using platform::html::make_text;
  platform::html::Document body;
  platform::html::Node& root = body.root();
  root.append_child(make_text("\n    "));
  root.append_child(make_element("h1"))->append_child(make_text(as_parsed(heading)));
  root.append_child(make_text("\n    "));
  platform::html::Node* source = root.append_child(make_element("p"));
  source->append_child(make_element("strong"))->append_child(make_text("Source:"));
  source->append_child(make_text(" "));
  platform::html::Node* link = source->append_child(make_element("a"));
  const std::string address = as_parsed(url);
  link->set_attr("href", address);
  link->append_child(make_text(address));
  root.append_child(make_text("\n    "));
  for (platform::html::NodePtr& node : content.root().take_children()) {
    if (node->is_text()) {
      append_parsed_text(root, node->text());
    } else {
      root.append_child(std::move(node));
    }
  }
  append_parsed_text(root, "\n");
  return body;
}

void make_chapter_of(PageChapter& page) {
  if (page.made) return;
  std::set<std::string> written = image_references(page.body.root());
  page.made = through_markdown(std::move(page.title), std::move(page.body));
  written.merge(page.outside_images);
  page.outside_images = std::move(written);
  page.body = platform::html::Document();
}

Result<std::string> convert_page_chapters_to_epub(
    std::vector<PageChapter> chapters, const std::optional<std::filesystem::path>& base_dir,
    std::string_view title, std::string_view output_file_name,
    const std::filesystem::path& output_dir, const EpubOptions& options,
    std::map<std::string, std::span<const std::uint8_t>> images) {
  if (chapters.empty()) return tl::make_unexpected(ConverterError::file("No HTML inputs provided"));
  std::error_code ec;
  fs::create_directories(output_dir, ec);
  if (ec) {
    return tl::make_unexpected(
        ConverterError::file(fmt::format("Failed to create output directory: {}", ec.message())));
  }

  BookRequest request;
  request.title = std::string(title);
  request.output_dir = output_dir;
  request.output_file_name = std::string(output_file_name);
  request.stylesheet = build_stylesheet(options);
  request.resource_base_dir = base_dir;
  request.images = std::move(images);
  request.options = options;
  std::vector<std::size_t> order(chapters.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The documents as written carry their images into the book: the pass through Markdown may
  // spell a body image's address another way (a space percent-encoded) than the file on disk is
  // named. Each body's tree is let go once its chapter is made.
  struct Made {
    Chapter chapter;
    std::set<std::string> written_images;
  };
  std::vector<Made> made =
      platform::runtime::bounded_map(order, chapter_workers(), [&](std::size_t i) {
        PageChapter& page = chapters[i];
        make_chapter_of(page);
        return Made{std::move(*page.made), std::move(page.outside_images)};
      });
  chapters.clear();
  for (Made& m : made) {
    request.chapters.push_back(std::move(m.chapter));
    request.more_images.merge(m.written_images);
  }
  return assemble_book(std::move(request));
}

Result<std::string> convert_html_files_to_epub_with_options(
    const std::vector<std::filesystem::path>& html_paths, std::string_view title,
    std::string_view output_file_name, const std::filesystem::path& output_dir,
    const EpubOptions& options) {
  if (html_paths.empty())
    return tl::make_unexpected(ConverterError::file("No HTML inputs provided"));
  if (!has_parent(html_paths.front())) {
    return tl::make_unexpected(ConverterError::file("Could not get HTML file directory"));
  }
  const fs::path base = html_paths.front().parent_path();

  std::error_code ec;
  fs::create_directories(output_dir, ec);
  if (ec) {
    return tl::make_unexpected(
        ConverterError::file(fmt::format("Failed to create output directory: {}", ec.message())));
  }
  std::vector<PageChapter> chapters;
  for (const auto& path : html_paths) {
    auto text = read_utf8(path);
    if (!text) {
      return tl::make_unexpected(
          ConverterError::file(fmt::format("Failed to read HTML file: {}", text.error())));
    }
    chapters.push_back(read_chapter(chapter_title(*text, path), *text));
  }
  return convert_page_chapters_to_epub(std::move(chapters), base, title, output_file_name,
                                       output_dir, options);
}

Result<std::string> merge_and_convert_html_files(
    const std::vector<std::filesystem::path>& html_paths, std::string_view title,
    std::string_view output_file_name, const std::filesystem::path& output_dir) {
  log_merge_start(html_paths.size());
  if (html_paths.empty())
    return tl::make_unexpected(ConverterError::file("No HTML inputs provided"));
  if (!has_parent(html_paths.front())) {
    return tl::make_unexpected(ConverterError::file("Could not get parent directory"));
  }
  const fs::path base = html_paths.front().parent_path();
  log_merge_folder(base);

  MergedPreview preview;
  for (std::size_t i = 0; i < html_paths.size(); ++i) {
    auto text = read_utf8(html_paths[i]);
    if (!text) {
      return tl::make_unexpected(
          ConverterError::file(fmt::format("Failed to read chapter file: {}", text.error())));
    }
    preview.add(html_paths[i], *text, i + 1 == html_paths.size());
  }
  if (auto written = preview.write(base, title); !written) {
    return tl::make_unexpected(written.error());
  }
  platform::log::info(ebook_processor::kLogTarget,
                      "Chapter merging completed, starting EPUB conversion...");

  auto result = epub_generator::convert_html_files_to_epub_with_options(
      html_paths, title, output_file_name, output_dir,
      epub_generator::EpubOptions{.custom_css = std::nullopt, .include_title_page = true});
  log_result(result);
  return result;
}

}  // namespace epub_generator

}  // namespace quirewright
