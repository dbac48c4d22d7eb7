#include "platform/markdown/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/handle/handle.h"
#include "platform/html/text_forms.h"
#include "platform/markdown/parser.h"

namespace platform::markdown {

namespace detail {

// Style attributes on table cells: the old align attribute is not valid XHTML5.
constexpr int kOptions =
    CMARK_OPT_UNSAFE | CMARK_OPT_VALIDATE_UTF8 | CMARK_OPT_TABLE_PREFER_STYLE_ATTRIBUTES;

int parser_options() { return kOptions; }

ParserPtr new_parser() {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  ParserPtr parser(cmark_parser_new(kOptions));
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  return parser;
}

namespace {

bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

// Where a run may end at the earliest from `from` on: the start of a line at the margin whose
// line before is blank and which begins a heading ("#" to "######", then a space, a tab or the
// line's end) or a paragraph with a letter. Any block but a code fence or raw HTML ends there in
// the whole text as it does at the end of the run: a blank line ends paragraphs, tables and block
// quotes, and a line at the margin that no list item can begin ends lists and indented code.
std::size_t next_run_cut(std::string_view markdown, std::size_t from) {
  auto opens_run = [&](std::size_t line) {
    const char first = markdown[line];
    if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) return true;
    if (first != '#') return false;
    std::size_t marks = line;
    while (marks < markdown.size() && marks - line < 7 && markdown[marks] == '#') ++marks;
    if (marks - line > 6) return false;
    const char after = marks < markdown.size() ? markdown[marks] : '\n';
    return after == ' ' || after == '\t' || after == '\r' || after == '\n';
  };
  for (std::size_t at = markdown.find('\n', from); at != std::string_view::npos;
       at = markdown.find('\n', at + 1)) {
    const std::size_t line = at + 1;
    if (line >= markdown.size() || !opens_run(line)) continue;
    const std::size_t before = at == 0 ? 0 : markdown.rfind('\n', at - 1);
    const std::size_t begin = before == std::string_view::npos ? 0 : before + 1;
    if (at > 0 && is_blank_line(markdown.substr(begin, at - begin))) return line;
  }
  return std::string_view::npos;
}

bool ends_open(cmark_node* root) {
  cmark_node* last = cmark_node_last_child(root);
  if (last == nullptr) return false;
  const cmark_node_type type = cmark_node_get_type(last);
  int length = 0;
  int offset = 0;
  char fence = 0;
  const bool waits =
      type == CMARK_NODE_HTML_BLOCK ||
      (type == CMARK_NODE_CODE_BLOCK && cmark_node_get_fenced(last, &length, &offset, &fence) != 0);
  // Closed, it ends on its closing line, before the blank line that ends the run.
  return waits && cmark_node_get_end_line(last) >= cmark_node_get_end_line(root);
}

}  // namespace detail

namespace {

using detail::kOptions;
using detail::new_parser;
using detail::NodePtr;
using detail::ParserPtr;

void free_rendered(char* html) noexcept { std::free(html); }

using RenderedPtr = handle::Owned<char, &free_rendered>;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Whether a key may stand as an attribute's name in the heading's tag. Any other would break the
// tag as the book's parser reads it: a control character, which the book cannot carry, goes
// before the parse, and the `="..."` left behind opens a value that takes in the rest of the
// chapter.
bool is_attribute_name(std::string_view key) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (key.empty() || !(letter(key[0]) || key[0] == '_' || key[0] == ':')) return false;
  return std::all_of(key.begin(), key.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
  });
}

// Parses the inside of "{...}"; false when it is not an attribute block, so the braces stay
// part of the heading text.
bool parse_attribute_block(std::string_view body, Heading& heading) {
  std::size_t i = 0;
  bool any = false;
  while (i < body.size()) {
    while (i < body.size() && is_space(body[i])) ++i;
    if (i >= body.size()) break;
    std::size_t start = i;
    if (body[i] == '#' || body[i] == '.') {
      ++i;
      while (i < body.size() && !is_space(body[i])) ++i;
      std::string_view value = body.substr(start + 1, i - start - 1);
      if (value.empty()) return false;
      if (body[start] == '#') {
        heading.id = std::string(value);
      } else {
        heading.classes.emplace_back(value);
      }
      any = true;
      continue;
    }
    while (i < body.size() && !is_space(body[i]) && body[i] != '=') ++i;
    std::string_view key = body.substr(start, i - start);
    if (!is_attribute_name(key) || i >= body.size() || body[i] != '=') return false;
    ++i;
    std::string value;
    if (i < body.size() && (body[i] == '"' || body[i] == '\'')) {
      std::size_t close = body.find(body[i], i + 1);
      if (close == std::string_view::npos) return false;
      value = std::string(body.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      std::size_t v = i;
      while (i < body.size() && !is_space(body[i])) ++i;
      value = std::string(body.substr(v, i - v));
    }
    heading.attributes.emplace_back(std::string(key), std::move(value));
    any = true;
  }
  return any;
}

// The parsed text's lines, found when a heading first needs its own.
class SourceLines {
 public:
  explicit SourceLines(std::string_view text) : text_(text) {}

  // Whether the heading's last line ends, before any closing "#"s, with a "{" ... "}" whose
  // opening brace is not escaped.
  bool opens_attributes(cmark_node* heading) {
    const int first = cmark_node_get_start_line(heading);
    const int end = cmark_node_get_end_line(heading);
    // An underlined heading's text ends on the line above its underline.
    std::string_view content = trim_end(line(end > first ? end - 1 : first));
    if (end == first) {
      std::size_t marks = content.size();
      while (marks > 0 && content[marks - 1] == '#') --marks;
      if (marks < content.size() && marks > 0 &&
          (content[marks - 1] == ' ' || content[marks - 1] == '\t')) {
        content = trim_end(content.substr(0, marks));
      }
    }
    if (content.empty() || content.back() != '}') return false;
    const std::size_t open = content.rfind('{');
    if (open == std::string_view::npos) return false;
    std::size_t slashes = 0;
    while (slashes < open && content[open - 1 - slashes] == '\\') ++slashes;
    return slashes % 2 == 0;
  }

 private:
  std::string_view line(int number) {
    if (starts_.empty()) {
      starts_.push_back(0);
      for (std::size_t i = 0; i < text_.size(); ++i) {
        const bool lf = text_[i] == '\n';
        const bool cr = text_[i] == '\r' && (i + 1 >= text_.size() || text_[i + 1] != '\n');
        if (lf || cr) starts_.push_back(i + 1);
      }
    }
    const auto k = static_cast<std::size_t>(std::max(number, 1) - 1);
    if (k >= starts_.size()) return {};
    const std::size_t end = k + 1 < starts_.size() ? starts_[k + 1] : text_.size();
    return text_.substr(starts_[k], end - starts_[k]);
  }

  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// Removes a trailing "{...}" attribute block from the heading's inline content.
void strip_heading_attributes(cmark_node* heading_node, Heading& heading, SourceLines& source) {
  // cmark may cut the text at special characters; the block can span several text nodes.
  cmark_node* last = cmark_node_last_child(heading_node);
  if (last == nullptr || cmark_node_get_type(last) != CMARK_NODE_TEXT) return;
  cmark_node* first = last;
  while (cmark_node* prev = cmark_node_previous(first)) {
    if (cmark_node_get_type(prev) != CMARK_NODE_TEXT) break;
    first = prev;
  }
  std::string joined;
  for (cmark_node* n = first;; n = cmark_node_next(n)) {
    joined += cmark_node_get_literal(n);
    if (n == last) break;
  }
  std::string_view text = trim_end(joined);
  if (text.empty() || text.back() != '}') return;
  std::size_t open = text.rfind('{');
  if (open == std::string_view::npos) return;
  // The parser resolves escapes and entities in the text: only the source tells a brace written
  // as text ("\{", "&#123;") from one that opens the block.
  if (!source.opens_attributes(heading_node)) return;
  Heading parsed;
  if (!parse_attribute_block(text.substr(open + 1, text.size() - open - 2), parsed)) return;
  heading.id = std::move(parsed.id);
  heading.classes = std::move(parsed.classes);
  heading.attributes = std::move(parsed.attributes);

  std::string rest(trim_end(text.substr(0, open)));
  while (cmark_node_next(first) != nullptr) NodePtr removed(cmark_node_next(first));
  if (rest.empty()) {
    NodePtr removed(first);
  } else {
    cmark_node_set_literal(first, rest.c_str());
  }
}

using IterPtr = handle::Owned<cmark_iter, &cmark_iter_free>;

// Inline markup nests as deep as the text asks: the renderer's own iterator walks it, with no
// call per level.
void collect_text(cmark_node* node, std::string& out) {
  IterPtr iter(cmark_iter_new(node));
  for (cmark_event_type event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE;
       event = cmark_iter_next(iter.get())) {
    // Inline code and inline HTML are leaves of their own types, so they add nothing.
    cmark_node* at = cmark_iter_get_node(iter.get());
    if (event == CMARK_EVENT_ENTER && cmark_node_get_type(at) == CMARK_NODE_TEXT) {
      out += cmark_node_get_literal(at);
    }
  }
}

std::string opening_tag(const Heading& heading) {
  std::string tag = "<h" + std::to_string(heading.level);
  if (!heading.id.empty()) tag += " id=\"" + platform::html::escape_attribute(heading.id) + "\"";
  if (!heading.classes.empty()) {
    std::string joined;
    for (const std::string& c : heading.classes) joined += (joined.empty() ? "" : " ") + c;
    tag += " class=\"" + platform::html::escape_attribute(joined) + "\"";
  }
  for (const auto& [key, value] : heading.attributes) {
    tag += " " + platform::html::escape_attribute(key) + "=\"" +
           platform::html::escape_attribute(value) + "\"";
  }
  return tag + ">";
}

// Headings that carry attributes are rendered through a custom block with our own tags.
Heading apply_heading_attributes(cmark_node* node, SourceLines& source) {
  Heading heading;
  heading.level = cmark_node_get_heading_level(node);
  strip_heading_attributes(node, heading, source);
  collect_text(node, heading.text);
  if (heading.id.empty() && heading.classes.empty() && heading.attributes.empty()) return heading;
  // A custom block puts line breaks around its own tags; an inline inside it does not.
  NodePtr custom(cmark_node_new(CMARK_NODE_CUSTOM_BLOCK));
  NodePtr tag(cmark_node_new(CMARK_NODE_CUSTOM_INLINE));
  cmark_node_set_on_enter(tag.get(), opening_tag(heading).c_str());
  cmark_node_set_on_exit(tag.get(), ("</h" + std::to_string(heading.level) + ">").c_str());
  while (cmark_node* child = cmark_node_first_child(node)) {
    cmark_node_unlink(child);
    cmark_node_append_child(tag.get(), child);
  }
  cmark_node_append_child(custom.get(), tag.release());
  cmark_node_replace(node, custom.release());
  // Replacing unlinked the heading; it is nobody's now.
  NodePtr replaced(node);
  return heading;
}

// Nested headings get their attributes too, but only top-level ones are reported. Containers
// nest as deep as the text asks (a line of 100,000 ">"), so they wait in a list instead of a
// call each; every heading is replaced in its own place, so the order does not matter.
void apply_nested(cmark_node* top, SourceLines& source) {
  std::vector<cmark_node*> containers = {top};
  while (!containers.empty()) {
    cmark_node* container = containers.back();
    containers.pop_back();
    for (cmark_node* child = cmark_node_first_child(container); child != nullptr;) {
      cmark_node* next = cmark_node_next(child);
      if (cmark_node_get_type(child) == CMARK_NODE_HEADING) {
        apply_heading_attributes(child, source);
      } else if (cmark_node_first_child(child) != nullptr &&
                 (cmark_node_get_type(child) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK) {
        containers.push_back(child);
      }
      child = next;
    }
  }
}

std::string render(cmark_node* root, cmark_parser* parser) {
  RenderedPtr html(cmark_render_html(root, kOptions, cmark_parser_get_syntax_extensions(parser)));
  return std::string(html.get());
}

// Link reference definitions ("[label]: /url") apply to the whole text; each has "]:".
bool may_define_references(std::string_view markdown) {
  return markdown.find("]:") != std::string_view::npos;
}

}  // namespace

bool Heading::has_class(std::string_view name) const {
  return std::find(classes.begin(), classes.end(), name) != classes.end();
}

struct Document::Impl {
  ParserPtr parser;
  NodePtr root;
  std::vector<cmark_node*> blocks;  // owned by root until taken
  std::vector<std::optional<Heading>> headings;
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::parse(std::string_view markdown) {
  auto impl = std::make_unique<Impl>();
  impl->parser = new_parser();
  cmark_parser_feed(impl->parser.get(), markdown.data(), markdown.size());
  impl->root.reset(cmark_parser_finish(impl->parser.get()));
  SourceLines source(markdown);
  for (cmark_node* child = cmark_node_first_child(impl->root.get()); child != nullptr;) {
    cmark_node* next = cmark_node_next(child);
    if (cmark_node_get_type(child) == CMARK_NODE_HEADING) {
      cmark_node* prev = cmark_node_previous(child);
      impl->headings.emplace_back(apply_heading_attributes(child, source));
      child = prev != nullptr ? cmark_node_next(prev) : cmark_node_first_child(impl->root.get());
    } else {
      apply_nested(child, source);
      impl->headings.emplace_back(std::nullopt);
    }
    impl->blocks.push_back(child);
    child = next;
  }
  return Document(std::move(impl));
}

std::size_t Document::block_count() const { return impl_->blocks.size(); }

const Heading* Document::heading(std::size_t block) const {
  const auto& h = impl_->headings.at(block);
  return h ? &*h : nullptr;
}

std::string Document::take_html(std::size_t begin, std::size_t end) {
  NodePtr fresh(cmark_node_new(CMARK_NODE_DOCUMENT));
  for (std::size_t i = begin; i < end && i < impl_->blocks.size(); ++i) {
    cmark_node* block = std::exchange(impl_->blocks[i], nullptr);
    if (block == nullptr) continue;
    cmark_node_unlink(block);
    cmark_node_append_child(fresh.get(), block);
  }
  return render(fresh.get(), impl_->parser.get());
}

bool parse_in_runs(std::string_view markdown, const std::function<bool(Document&)>& each,
                   std::size_t least_bytes, const std::function<void(std::size_t)>& read_before) {
  least_bytes = std::max<std::size_t>(least_bytes, 1);
  std::size_t start = 0;
  if (!may_define_references(markdown)) {
    for (std::size_t cut = detail::next_run_cut(markdown, least_bytes);
         cut != std::string_view::npos;) {
      Document run = Document::parse(markdown.substr(start, cut - start));
      if (detail::ends_open(run.impl_->root.get())) {
        // A block still open there (a fence whose code has a heading-like line) takes in what
        // follows: the run is tried again at least twice as long, so that a long block costs
        // its text a few times over at most, not once per line that looks like a cut.
        cut = detail::next_run_cut(markdown, cut + (cut - start));
        continue;
      }
      // The tree holds its own copy of the run; looking for the next cut reads back to the line
      // break that ends this run at most.
      if (read_before) read_before(cut - 1);
      if (!each(run)) return false;
      start = cut;
      cut = detail::next_run_cut(markdown, cut + least_bytes);
    }
  }
  Document rest = Document::parse(markdown.substr(start));
  if (read_before) read_before(markdown.size());
  return each(rest);
}

std::string render_html(std::string_view markdown) {
  // The whole text is rendered where it was parsed: the list of its blocks and of their
  // headings is for a caller that takes them a run at a time, and only cost this one the time to
  // fill it. Every heading, at the top or nested, gets its attributes as Document::parse gives
  // them.
  ParserPtr parser = new_parser();
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  NodePtr root(cmark_parser_finish(parser.get()));
  SourceLines source(markdown);
  apply_nested(root.get(), source);
  return render(root.get(), parser.get());
}

}  // namespace platform::markdown
