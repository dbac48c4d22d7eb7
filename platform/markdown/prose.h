#pragma once
// A Markdown text told apart the way the renderer reads it: prose, and what must reach the book
// byte for byte (code blocks and their fences, code spans, comments, attribute values and
// addresses). Every pass that edits Markdown as text asks this map where it may edit, so that no
// pass rewrites code as if it were prose. Blocks are as the renderer's own parser finds them;
// inside a block of text, code spans, raw HTML and autolinks are found by the same rules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct cmark_node;

namespace platform::markdown {

enum class TextPart : std::uint8_t {
  Prose,
  Code,     // a code block with its fences, a code span with its backticks, raw content
  Tag,      // a raw HTML tag, its name and attribute names
  Value,    // an attribute value of a raw tag, or an autolink's address
  Comment,  // an HTML comment, processing instruction, declaration or CDATA section
};

enum class LineKind : std::uint8_t {
  Text,    // a line of prose (a paragraph, heading, table, list or quote line, or blank)
  Code,    // a line of a code block, or of a raw HTML block whose content is not markup
  Markup,  // a line of a raw HTML block
};

struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  TextPart part = TextPart::Prose;
};

class ProseMap {
 public:
  explicit ProseMap(std::string_view markdown);
  // The map of a text that begins inside a fenced code block opened before it (a page whose
  // code went on from the page before): `open_fence` is that block's opening line.
  ProseMap(std::string_view markdown, std::string_view open_fence);

  // Whether every byte of [begin, end) is prose.
  bool is_prose(std::size_t begin, std::size_t end) const;
  // Whether [begin, end) holds no code and no comment, and every attribute value it touches lies
  // inside it with the bytes around it: a pass that rewrites or drops a tag as a unit may edit it.
  bool is_prose_or_whole_tags(std::size_t begin, std::size_t end) const;
  // The kind of the line that holds byte `offset`.
  LineKind line_kind(std::size_t offset) const;
  bool in_code_block(std::size_t offset) const { return line_kind(offset) == LineKind::Code; }
  // Whether the line that holds byte `offset` underlines a heading ("===" or "---" below its
  // text), as the renderer reads it: a line of = or - below a line that is no paragraph's (an
  // ATX heading, a list item, a rule) is not one.
  bool is_setext_underline(std::size_t offset) const;
  // Whether the line that holds byte `offset` is a line of the text of an underlined heading.
  bool in_underlined_heading(std::size_t offset) const;
  // Whether the text ends inside a fenced code block that it does not close, and where that
  // block's opening line starts.
  bool ends_in_open_fence() const { return !open_fence_.empty(); }
  // That block's opening line, without its line break; empty when there is none.
  const std::string& open_fence() const { return open_fence_; }
  // `markdown` (the text the map was made of) with every byte that is not prose replaced by
  // platform::html::kHidden, line breaks kept: a pattern looked for in it cannot pair a
  // delimiter in prose with one in code, and its lines are the text's lines.
  // With `tags_visible`, raw tags stay visible but for their attribute values, for passes that
  // rewrite tags as wholes.
  std::string view(std::string_view markdown, bool tags_visible = false) const;
  // The spans that are not prose, in order, none overlapping.
  const std::vector<TextSpan>& spans() const { return spans_; }

 private:
  std::size_t line_of(std::size_t offset) const;
  // The first span that ends after `offset`.
  std::vector<TextSpan>::const_iterator first_after(std::size_t offset) const;

  std::vector<std::size_t> line_starts_;
  std::vector<LineKind> lines_;
  std::vector<TextSpan> spans_;
  // The lines (counted from 0) that underline a heading, in order, each with the first line of
  // its heading's text.
  std::vector<std::pair<std::size_t, std::size_t>> underlines_;
  void build(std::string_view markdown);
  void map_run(std::string_view markdown, cmark_node* root, int line_offset);

  std::string open_fence_;
};

}  // namespace platform::markdown
