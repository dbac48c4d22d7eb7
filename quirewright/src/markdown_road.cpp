// The Markdown road of the EPUB writer: one Markdown file, cut into chapters, into the book
// assembly. Chapters are cut only at top-level headings, so a heading inside a block quote or a
// list never splits its container's markup across two documents.

#include "markdown_road.h"

#include <algorithm>
#include <numeric>
#include <optional>

#include "platform/files/files.h"
#include "platform/html/markup_scan.h"
#include "platform/log/log.h"
#include "platform/markdown/markdown.h"
#include "platform/markdown/prose.h"
#include "platform/runtime/let_go.h"
#include "platform/runtime/runtime.h"
#include "platform/unicode/unicode.h"

namespace quirewright::epub_generator {
namespace {

constexpr std::string_view kChapterMarker = "chapter-marker";

constexpr std::string_view kFormulaBlock = R"(
/* ---- Block-level (display) formulas ---- */
img.math-display {
    display: block;
    margin: 1em auto;
    max-width: 100%;
    height: auto;
}

/* Long formulas: stretch to fill available width */
img.math-display.fill {
    width: 100%;
    height: auto;
}

/* Short formulas: use actual rendered width, centered */
img.math-display.short {
    display: block;
    margin: 1em auto;
}

/* ---- Block formula with equation number ---- */
div.math-block-row {
    display: flex;
    align-items: center;
    justify-content: center;
    margin: 1em 0;
    gap: 0.5em;
}
div.math-block-row img.math-display {
    margin: 0;
}
span.eq-num {
    flex-shrink: 0;
    font-size: 0.9em;
    white-space: nowrap;
}

/* ---- Inline formulas ---- */
img.math-inline {
    display: inline;
    vertical-align: middle;
    margin: 0 0.1em;
    /* The height normally comes from an inline style on the image; 1em is the fallback */
    height: 1em;
}
)";

// The digits of the ordered item marker that `body` starts with ("12." or "3)" then a space, a
// tab or the end); 0 when it starts with none.
std::size_t item_number_digits(std::string_view body) {
  std::size_t digits = 0;
  while (digits < body.size() && digits < 10 && body[digits] >= '0' && body[digits] <= '9') {
    ++digits;
  }
  const bool marker =
      digits > 0 && digits <= 9 && digits < body.size() &&
      (body[digits] == '.' || body[digits] == ')') &&
      (digits + 1 == body.size() || body[digits + 1] == ' ' || body[digits + 1] == '\t');
  return marker ? digits : 0;
}

// A line the text read as the next line of a paragraph, written as the first line of the
// paragraph after a heading that now ends the one before: the indentation that would make it
// code goes (a paragraph's lines drop theirs), and a start that would begin another block there
// (a fence, a quote, a list item, a heading, a rule, a link definition) is escaped, so it still
// reads as the text it was.
std::string as_paragraph_start(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  std::string_view rest = line.substr(at);
  std::string out;
  const std::string_view body = platform::unicode::trim_end(rest);
  auto followed_by_space = [&](std::size_t i) {
    return i >= body.size() || body[i] == ' ' || body[i] == '\t';
  };
  auto is_rule = [&](char mark) {
    return std::count(body.begin(), body.end(), mark) >= 3 &&
           body.find_first_not_of(std::string{mark, ' ', '\t'}) == std::string_view::npos;
  };
  const char first = body.empty() ? '\0' : body.front();
  if (const std::size_t digits = item_number_digits(body); digits > 0) {
    out.append(rest.substr(0, digits));
    out += '\\';
    out.append(rest.substr(digits));
    return out;
  }
  const bool opens_block =
      first == '#' || first == '>' || first == '-' || first == '+' || body.starts_with("```") ||
      body.starts_with("~~~") || (first == '*' && (followed_by_space(1) || is_rule('*'))) ||
      (first == '_' && is_rule('_')) || (first == '[' && body.find("]:") != std::string_view::npos);
  if (opens_block) out += '\\';
  out.append(rest);
  return out;
}

// The same for a line of less indentation. A block that may break into a paragraph (a quote, a
// fence, a heading, a rule, an item numbered 1) began there before the heading was opened and
// stays. What may not read as the paragraph's text there and would begin a block of its own
// once the paragraph is the heading's: an item with another number, an empty item, a link
// definition, and a lone inline tag, which would begin raw HTML that takes the lines after it
// raw. `opens_with_tag` tells whether the text read the line's first "<" as a raw tag's.
std::string as_continued_start(std::string_view line, bool opens_with_tag) {
  std::size_t at = 0;
  while (at < line.size() && line[at] == ' ') ++at;
  const std::string_view body = platform::unicode::trim_end(line.substr(at));
  std::string out(line.substr(0, at));
  if (const std::size_t digits = item_number_digits(body); digits > 0) {
    const bool first =
        body.substr(0, digits).find_first_not_of('0') == digits - 1 && body[digits - 1] == '1';
    if (!first || digits + 1 == body.size()) {
      out.append(body.substr(0, digits));
      out += '\\';
      out.append(line.substr(at + digits));
      return out;
    }
  }
  const bool empty_item = body.size() == 1 && (body[0] == '*' || body[0] == '+' || body[0] == '-');
  const bool definition = body.starts_with('[') && body.find("]:") != std::string_view::npos;
  if (empty_item || definition) {
    out += '\\';
  } else if (opens_with_tag && body.starts_with('<') && body.ends_with('>')) {
    // An empty element first: the line is then no lone tag, shows the same, and stays inline.
    out += "<span></span>";
  }
  out.append(line.substr(at));
  return out;
}

// Columns of white space a line starts with, tabs to the next multiple of four.
std::size_t indent_columns(std::string_view line) {
  std::size_t columns = 0;
  for (char c : line) {
    if (c == ' ') {
      ++columns;
    } else if (c == '\t') {
      columns += 4 - columns % 4;
    } else {
      break;
    }
  }
  return columns;
}

// The PDF conversion marks a heading line it found without a space after its "#" ("#Intro"),
// which a CommonMark reader takes for text. A line that carries one of its marks is a heading
// by that decision, so it gets the space; other "#word" lines stay text. Nothing when no line
// needs it: the text is then parsed as it is, without a copy beside the parser's tree.
// A line of code or of raw HTML is no heading, and an underlined line is one already: the
// text's map, made only when some line looks marked, tells.
std::optional<std::string> open_marked_headings(std::string_view markdown) {
  std::string out;
  bool changed = false;
  bool after_opened = false;
  std::optional<platform::markdown::ProseMap> map;
  std::size_t start = 0;
  while (start < markdown.size()) {
    // A line ends where the renderer ends it: at a line feed, a CR LF or a lone carriage return.
    std::size_t end = markdown.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      end = markdown.size();
    } else {
      end += markdown.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    }
    std::string_view line = markdown.substr(start, end - start);
    const std::size_t line_start = start;
    start = end;
    std::size_t indent = 0;
    while (indent < 3 && indent < line.size() && line[indent] == ' ') ++indent;
    std::size_t marks = indent;
    while (marks < line.size() && line[marks] == '#') ++marks;
    std::string_view body = platform::unicode::trim_end(line);
    std::size_t open = body.rfind('{');
    const bool marked = marks > indent && marks - indent <= 6 && marks < body.size() &&
                        body[marks] != ' ' && body[marks] != '\t' && body.ends_with('}') &&
                        open != std::string_view::npos &&
                        [&] {
                          std::string_view list = body.substr(open + 1, body.size() - open - 2);
                          for (std::string_view mark : {".chapter-marker", ".unlisted"}) {
                            std::size_t at = list.find(mark);
                            while (at != std::string_view::npos) {
                              std::size_t after = at + mark.size();
                              bool starts = at == 0 || list[at - 1] == ' ';
                              bool ends = after == list.size() || list[after] == ' ';
                              if (starts && ends) return true;
                              at = list.find(mark, after);
                            }
                          }
                          return false;
                        }() &&
                        [&] {
                          if (!map) map.emplace(markdown);
                          // A line of an underlined heading's text is in a heading already:
                          // opened, it would cut that heading in two, and the underline would
                          // become a paragraph that takes in the code below it.
                          return map->line_kind(line_start) == platform::markdown::LineKind::Text &&
                                 !map->in_underlined_heading(line_start);
                        }();
    if (!marked) {
      if (!changed) continue;
      // The heading ends its paragraph, so the line that went on with it begins the next one,
      // where four columns of indentation would make it code and some starts a block.
      const bool went_on = after_opened && !platform::unicode::trim_end(line).empty() &&
                           map->line_kind(line_start) == platform::markdown::LineKind::Text;
      if (went_on && indent_columns(line) >= 4) {
        out += as_paragraph_start(line);
      } else if (went_on) {
        const std::size_t first = line.find_first_not_of(' ');
        out += as_continued_start(
            line, line[first] == '<' && !map->is_prose(line_start + first, line_start + first + 1));
      } else {
        out += line;
      }
      after_opened = false;
      continue;
    }
    if (!changed) {
      out.reserve(markdown.size() + markdown.size() / 16);
      out.append(markdown.substr(0, static_cast<std::size_t>(line.data() - markdown.data())));
      changed = true;
    }
    out += line.substr(0, marks);
    out += ' ';
    out += line.substr(marks);
    after_opened = true;
  }
  if (!changed) return std::nullopt;
  return out;
}

// A heading's epub-type="chapter" is meant as the structural semantics attribute; written as
// it stands it is no XHTML attribute and the writer leaves it out. Only tags are rewritten: the
// same text in code, in a comment or inside another attribute's value stays as written.
std::string epub_type_attributes(std::string html) {
  constexpr std::string_view kWritten = " epub-type=\"";
  // The writer declares the prefix where the attribute is written.
  constexpr std::string_view kMeant = " epub:type=\"";
  if (html.find(kWritten) == std::string::npos) return html;
  const std::string view = platform::html::markup_view(html, false);
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit = view.find(kWritten); hit != std::string::npos;
       hit = view.find(kWritten, hit + kWritten.size())) {
    out.append(html, at, hit - at);
    out += kMeant;
    at = hit + kWritten.size();
  }
  if (at == 0) return html;
  out.append(html, at);
  return out;
}

// A chapter cut from the document: its HTML as the renderer gives it, before it is parsed.
struct Cut {
  std::string title;
  std::string html;
  std::uint8_t level = 1;
};

// Taking blocks out of the document changes it, so chapters are cut one after another; each is
// parsed and cleaned on the workers, once.
std::vector<Chapter> make_chapters(std::vector<Cut> cuts) {
  std::vector<std::size_t> order(cuts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  return platform::runtime::bounded_map(order, chapter_workers(), [&](std::size_t i) {
    Cut& piece = cuts[i];
    Chapter chapter = chapter_from_html(std::move(piece.title), piece.html, piece.level);
    piece.html = std::string();
    return chapter;
  });
}

// Chapters are made a batch at a time while the text is still being read, so the rendered HTML
// of a whole book (about the book's size again) is never held beside the chapters made of it.
class ChapterBatches {
 public:
  void add(Cut cut) {
    bytes_ += cut.html.size();
    batch_.push_back(std::move(cut));
    if (bytes_ >= kBatchBytes) flush();
  }
  std::vector<Chapter> finish() {
    flush();
    if (chapters_.empty()) chapters_.push_back(Chapter{"Content", {}, 1, {}, {}});
    return std::move(chapters_);
  }
  std::size_t size() const { return chapters_.size() + batch_.size(); }

 private:
  // Enough chapters at once to keep the workers busy.
  static constexpr std::size_t kBatchBytes = 8 * 1024 * 1024;

  void flush() {
    if (batch_.empty()) return;
    for (Chapter& chapter : make_chapters(std::move(batch_))) {
      chapters_.push_back(std::move(chapter));
    }
    batch_.clear();
    bytes_ = 0;
  }

  std::vector<Cut> batch_;
  std::size_t bytes_ = 0;
  std::vector<Chapter> chapters_;
};

// The chapters of a text, parsed a run at a time, so that no tree of the whole text is held (the
// tree is many times the text). With `by_markers`, a marked heading opens a chapter at its own
// level, titled by its own text, and content before the first one becomes an untitled level-1
// chapter; otherwise chapters begin at first-level headings, and one without a title is named by
// its place. `saw_marker` tells whether any top-level heading was marked. With `let_go`, the text
// goes back as it is read, once it is sure not to be read again: a text cut by markers is read a
// second time if it has none.
std::vector<Chapter> split_runs(std::string_view markdown, bool by_markers, bool& saw_marker,
                                platform::runtime::LetGoAsRead* let_go = nullptr) {
  ChapterBatches chapters;
  std::optional<Cut> open;  // the chapter being read
  platform::markdown::parse_in_runs(
      markdown,
      [&](platform::markdown::Document& run) {
        std::size_t start = 0;
        auto read = [&](std::size_t end) {
          if (end == start) return;
          if (!open) open = Cut{by_markers ? std::string() : "Chapter 1", {}, 1};
          open->html += epub_type_attributes(run.take_html(start, end));
          start = end;
        };
        for (std::size_t i = 0; i < run.block_count(); ++i) {
          const platform::markdown::Heading* heading = run.heading(i);
          if (heading == nullptr) continue;
          const bool marked = heading->has_class(kChapterMarker);
          saw_marker = saw_marker || marked;
          if (by_markers ? !marked : heading->level != 1) continue;
          read(i);
          if (open) chapters.add(std::move(*open));
          std::string title = heading->text;
          if (!by_markers && title.empty()) title = fmt::format("Chapter {}", chapters.size() + 1);
          open =
              Cut{std::move(title), {}, static_cast<std::uint8_t>(by_markers ? heading->level : 1)};
        }
        read(run.block_count());
        return true;
      },
      platform::markdown::kLeastRunBytes,
      [&](std::size_t offset) {
        if (let_go != nullptr && (!by_markers || saw_marker)) let_go->read_before(offset);
      });
  if (open) chapters.add(std::move(*open));
  return chapters.finish();
}

}  // namespace

std::string formula_stylesheet_block() { return std::string(kFormulaBlock); }

namespace {

// The chapters of a text whose marked headings are open already.
std::vector<Chapter> chapters_of_opened(std::string_view text,
                                        platform::runtime::LetGoAsRead* let_go = nullptr) {
  // Only a text that names the class can mark a heading; one that names it only elsewhere (in
  // code, say) is read again by its first-level headings.
  const bool names_marker = text.find(kChapterMarker) != std::string_view::npos;
  bool saw_marker = false;
  std::vector<Chapter> chapters = split_runs(text, names_marker, saw_marker, let_go);
  if (names_marker && !saw_marker) chapters = split_runs(text, false, saw_marker, let_go);
  return chapters;
}

}  // namespace

std::vector<Chapter> markdown_chapters(std::string_view markdown) {
  const std::optional<std::string> opened = open_marked_headings(markdown);
  return chapters_of_opened(opened ? std::string_view(*opened) : markdown);
}

std::vector<Chapter> markdown_chapters_of_taken(std::string markdown) {
  // The text with its marked headings opened takes the place of the one given instead of
  // standing beside it while the chapters are made. (An empty string assigned to it would keep
  // its memory: swapped, it goes.)
  if (std::optional<std::string> opened = open_marked_headings(markdown)) {
    std::string(std::move(*opened)).swap(markdown);
  }
  platform::runtime::LetGoAsRead let_go(markdown);
  std::vector<Chapter> chapters = chapters_of_opened(markdown, &let_go);
  std::string().swap(markdown);
  return chapters;
}

std::vector<Chapter> split_by_h1(std::string_view markdown) {
  bool saw_marker = false;
  return split_runs(markdown, false, saw_marker);
}

Result<std::string> convert_markdown_to_epub_with_options(
    const std::filesystem::path& markdown_path, std::string_view title,
    std::string_view output_file_name, bool with_formula_css,
    const std::filesystem::path& output_dir, const EpubOptions& options) {
  auto read = platform::files::read_utf8(markdown_path);
  if (!read) {
    return tl::unexpected(ConverterError::file(
        fmt::format("Failed to read markdown file: {}", read.error().message())));
  }
  if (!markdown_path.has_filename()) {
    platform::log::info(kLogTarget, "Input markdown file size: {} bytes ({} KB)", read->size(),
                        read->size() / 1024);
    return tl::unexpected(ConverterError::file("Could not get markdown file directory"));
  }
  return convert_markdown_text_to_epub_with_options(std::move(*read), markdown_path.parent_path(),
                                                    title, output_file_name, with_formula_css,
                                                    output_dir, options);
}

Result<std::string> convert_markdown_text_to_epub_with_options(
    std::string markdown, const std::filesystem::path& base_dir, std::string_view title,
    std::string_view output_file_name, bool with_formula_css,
    const std::filesystem::path& output_dir, const EpubOptions& options,
    std::map<std::string, std::span<const std::uint8_t>> images) {
  platform::log::info(kLogTarget, "Input markdown file size: {} bytes ({} KB)", markdown.size(),
                      markdown.size() / 1024);
  // A book's text can be hundreds of megabytes, and its chapters, which hold all the book needs
  // of it, do not wait for the book beside it.
  std::vector<Chapter> chapters = markdown_chapters_of_taken(std::move(markdown));
  platform::log::info(kLogTarget, "Split content into {} chapters", chapters.size());

  BookRequest request;
  request.title = std::string(title);
  request.output_dir = output_dir;
  request.output_file_name = std::string(output_file_name);
  std::string formula_css = "\n\n/* Math formula styles */\n" + formula_stylesheet_block();
  request.stylesheet = build_stylesheet(
      options, with_formula_css ? std::optional<std::string_view>(formula_css) : std::nullopt);
  request.resource_base_dir = base_dir;
  request.images = std::move(images);
  request.chapters = std::move(chapters);
  request.options = options;
  request.link_across_chapters = true;
  return assemble_book(std::move(request));
}

}  // namespace quirewright::epub_generator
