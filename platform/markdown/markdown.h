#pragma once
// Markdown to HTML on cmark-gfm: tables, strikethrough and task lists, raw HTML passed through,
// and heading attributes ("# Title {#id .class key=value}"), which cmark-gfm lacks and which we
// apply ourselves.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::markdown {

// The whole text rendered to HTML.
std::string render_html(std::string_view markdown);

struct Heading {
  int level = 1;
  std::string id;
  std::vector<std::string> classes;
  std::vector<std::pair<std::string, std::string>> attributes;
  // Its plain-text pieces joined: entities and escapes resolved, emphasis, link text and image
  // descriptions included; inline code, inline HTML and line breaks add nothing.
  std::string text;

  bool has_class(std::string_view name) const;
};

// A parsed text seen as its sequence of top-level blocks, so that callers can cut it into runs
// (chapters) and render each run on its own.
class Document {
 public:
  static Document parse(std::string_view markdown);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  std::size_t block_count() const;
  // The heading a top-level block is, or nullptr for any other block.
  const Heading* heading(std::size_t block) const;

  // Renders blocks [begin, end). Each block can be rendered once: rendering moves it out.
  std::string take_html(std::size_t begin, std::size_t end);

 private:
  friend bool parse_in_runs(std::string_view, const std::function<bool(Document&)>&, std::size_t,
                            const std::function<void(std::size_t)>&);
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses the text a run of top-level blocks at a time and hands `each` every run in order, so
// that only one run's tree is held at once. The runs' blocks are the whole text's blocks: a text
// is cut only before a line at the margin that follows a blank line and begins a heading ("# ..."
// to "###### ...") or a paragraph with a letter, and only where no block left open before it (a
// code fence or raw HTML without its end) would take the line in. A text with link reference
// definitions, which apply across the whole text, is one run. A run is at least `least_bytes` long
// where the text allows: a run's tree is about 16 times its text, and a parser per short chapter
// would cost more than it saves. Returns false when `each` did, which stops the runs.
// `read_before`, when given, is told before each run is handed on where the text is read from
// from then on: a caller that reads nothing of it in `each` may let go of what lies before.
inline constexpr std::size_t kLeastRunBytes = 64 * 1024;
bool parse_in_runs(std::string_view markdown, const std::function<bool(Document&)>& each,
                   std::size_t least_bytes = kLeastRunBytes,
                   const std::function<void(std::size_t)>& read_before = {});

}  // namespace platform::markdown
