#include "platform/html/html_to_markdown.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/html/mathml.h"
#include "platform/html/text_forms.h"
#include "platform/html/work_steps.h"
#include "platform/unicode/unicode.h"

namespace platform::html {

namespace {

// Marks a hard line break inside paragraph text until the paragraph is finished; the input's
// own U+0001 characters are dropped (XML cannot carry them anyway).
constexpr char kBreak = '\x01';
// Stand for emphasis markers until the paragraph is finished: whether a marker opens or closes
// depends on the characters on both sides of it, which are known only then.
constexpr char kOpenStrong = '\x03';
constexpr char kCloseStrong = '\x04';
constexpr char kOpenEm = '\x05';
constexpr char kCloseEm = '\x06';
constexpr char kOpenDel = '\x07';
constexpr char kCloseDel = '\x0E';
constexpr char kOpenCode = '\x0F';
constexpr char kCloseCode = '\x10';

bool is_internal(char c) {
  return c == kBreak || c == kOpenStrong || c == kCloseStrong || c == kOpenEm || c == kCloseEm ||
         c == kOpenDel || c == kCloseDel || c == kOpenCode || c == kCloseCode;
}
bool is_mark(char c) { return c >= kOpenStrong && c <= kOpenDel ? true : c == kCloseDel; }
bool opens(char c) { return c == kOpenStrong || c == kOpenEm || c == kOpenDel; }
std::string_view mark_text(char c) {
  if (c == kOpenStrong || c == kCloseStrong) return "**";
  if (c == kOpenEm || c == kCloseEm) return "*";
  return "~~";
}

// The sets below are sorted, so that asking of an element, which every pass does of every
// element, is a few comparisons rather than one per name.
template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view tag) {
  return std::binary_search(set.begin(), set.end(), tag);
}

// Content that must never reach a book, and markup with nothing readable in it.
constexpr auto kDropped = std::to_array<std::string_view>(
    {"applet", "base",   "button", "canvas",   "embed",    "form",     "frame",  "frameset",
     "head",   "iframe", "input",  "link",     "meta",     "noscript", "object", "script",
     "select", "style",  "svg",    "template", "textarea", "title"});
static_assert(std::is_sorted(kDropped.begin(), kDropped.end()));

// Blocks a Markdown table cell cannot hold.
constexpr auto kStructural =
    std::to_array<std::string_view>({"blockquote", "dl", "hr", "li", "ol", "pre", "table", "ul"});
static_assert(std::is_sorted(kStructural.begin(), kStructural.end()));

// Elements a browser lays out as blocks. Any other element, known or not (a page's own
// "<string>" read from text such as "Array<string>"), flows with the text unless it holds a
// block.
constexpr auto kBlock = std::to_array<std::string_view>(
    {"address",   "article",    "aside",   "blockquote", "body",    "caption",  "center", "col",
     "colgroup",  "dd",         "details", "dialog",     "dir",     "div",      "dl",     "dt",
     "fieldset",  "figcaption", "figure",  "footer",     "h1",      "h2",       "h3",     "h4",
     "h5",        "h6",         "header",  "hgroup",     "hr",      "html",     "legend", "li",
     "listing",   "main",       "menu",    "nav",        "ol",      "optgroup", "option", "p",
     "plaintext", "pre",        "search",  "section",    "summary", "table",    "tbody",  "td",
     "tfoot",     "th",         "thead",   "tr",         "ul",      "xmp"});
static_assert(std::is_sorted(kBlock.begin(), kBlock.end()));

bool is_dropped(const Node& n) { return n.is_element() && among(kDropped, n.tag()); }

bool is_heading(std::string_view tag) {
  return tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6';
}

bool is_block(std::string_view tag) { return among(kBlock, tag); }

// A link's address, when it is one a book may follow.
std::optional<std::string_view> link_address(const Node& n) {
  auto href = n.attr("href");
  if (!href || href->empty() || is_scripted_url(*href)) return std::nullopt;
  return href;
}

void append_escaped(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '\\':
      case '`':
      case '*':
      case '_':
      case '[':
      case ']':
      case '<':
      case '>':
      case '&':
      case '|':
      case '~':
      case '!':
      case '#':
      case '{':  // a heading's "{...}" at its end would read as its attributes
        out += '\\';
        out += c;
        break;
      default:
        if (!is_internal(c)) out += c;
    }
  }
}

// Collapses HTML white space to single spaces, as a browser lays the text out.
std::string collapse_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_collapsed_space(out, text);
  return out;
}

std::string trim_spaces(std::string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == kBreak)) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == kBreak)) --e;
  return std::string(text.substr(b, e - b));
}

std::size_t longest_run(std::string_view text, char c) {
  std::size_t best = 0;
  std::size_t run = 0;
  for (char x : text) {
    run = x == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// Link destinations go in angle brackets so that spaces and parentheses need no care.
std::string destination(std::string_view url) {
  std::string out = "<";
  for (char c : url) {
    if (c == '<') {
      out += "%3C";
    } else if (c == '>') {
      out += "%3E";
    } else if (c == '\n' || c == '\r') {
      // Browsers drop line breaks inside URLs.
    } else if (c == '\\' || c == '&') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  out += '>';
  return out;
}

// A link's fragment as the id it names: its escapes undone, unless that gives no text.
std::string percent_decoded(std::string_view text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
      changed = true;
    } else {
      out += text[i];
    }
  }
  // Only a decoding that leaves valid UTF-8 names an id; anything else is compared as written.
  if (changed && !platform::unicode::is_valid_utf8(out)) return std::string(text);
  return out;
}

// Levels of markup the converter follows: the parser's tree has no more (a call or a few per
// level); a deeper tree made otherwise gives its deeper content as plain text.
constexpr int kMaxDepth = 512;
// Quotes and lists nested in Markdown: each level prefixes every line inside it, so a page of
// hundreds of nested quotes around many lines would make Markdown hundreds of times its size.
// Deeper ones give their content at this level.
constexpr int kMaxNesting = 32;

struct Context {
  bool strong = false;
  bool em = false;
  bool del = false;
  bool link = false;
  bool table = false;
  bool code = false;  // inside code written as markup, whose text is plain
  int depth = 0;
  int nesting = 0;  // quotes and lists around
  // The address of a link around blocks: each of its blocks' text links there.
  std::string_view link_to;
};

enum class BlockKind { Paragraph, List, Other };

struct Block {
  std::string text;
  BlockKind kind = BlockKind::Other;
  bool ordered = false;    // lists only
  bool alternate = false;  // lists only: written with "*" or ")" markers
};

class Converter {
 public:
  std::string run(const Node& node) {
    for (const Node* n : node.find_all([](const Node& n) { return n.is_element(); })) {
      if (n->tag() == "a" || n->tag() == "area") {
        auto href = n->attr("href");
        if (href && href->size() > 1 && href->front() == '#') {
          targets_.insert(percent_decoded(href->substr(1)));
        }
      }
      // Each element is marked as holding a block once, from the block up, so that asking is
      // a look-up and the marking stays linear however deep the page.
      if (!is_block(n->tag())) continue;
      for (const Node* up = n->parent(); up != nullptr && up != &node; up = up->parent()) {
        if (!holds_block_.insert(up).second) break;
      }
    }
    std::vector<Block> blocks;
    blocks_of(node, Context{}, blocks);
    if (!pending_anchors_.empty()) blocks.push_back({std::move(pending_anchors_)});
    std::string out = join(blocks, false);
    if (!out.empty()) out += '\n';
    return out;
  }

 private:
  bool has_block_descendant(const Node& n) const { return holds_block_.contains(&n); }

  // Flows with the surrounding text. An inline wrapper around blocks (a <span> holding
  // paragraphs, an anchor around a table, a link around a heading) is a block container so the
  // blocks survive; a link then goes on each block's text.
  bool flows_inline(const Node& n) const {
    if (!n.is_element() || n.tag() == "math") return true;
    if (is_block(n.tag())) return false;
    return !has_block_descendant(n);
  }

  // An element a link of the page points at keeps its id as an empty anchor: Markdown has no
  // other place for it, and footnotes, citations and "back to top" need their target.
  std::string anchor_for(const Node& node) {
    std::optional<std::string_view> id = node.attr("id");
    if (!id || targets_.count(std::string(*id)) == 0) {
      id = node.is_element("a") ? node.attr("name") : std::nullopt;
      if (!id || targets_.count(std::string(*id)) == 0) return {};
    }
    if (!emitted_.insert(std::string(*id)).second) return {};
    // An id holds no white space in a book.
    std::string form(*id);
    std::replace_if(form.begin(), form.end(), is_html_space, '_');
    return "<a id=\"" + escape_attribute(form) + "\"></a>";
  }

  // Puts `anchor` at the start of the blocks from `first` on: into the first one when it is
  // text, else as a block of its own before them.
  static void place_anchor(std::string anchor, std::vector<Block>& blocks, std::size_t first) {
    if (anchor.empty()) return;
    if (first < blocks.size()) {
      Block& b = blocks[first];
      if (b.kind == BlockKind::Paragraph) {
        b.text.insert(0, anchor);
        return;
      }
      std::size_t marks = b.text.find_first_not_of('#');
      if (marks != std::string::npos && marks > 0 && marks <= 6 && b.text[marks] == ' ' &&
          b.text.find('\n') == std::string::npos) {
        b.text.insert(marks + 1, anchor);
        return;
      }
    }
    blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(std::min(first, blocks.size())),
                  Block{std::move(anchor), BlockKind::Other});
  }

  void inline_children(const Node& node, Context ctx, std::string& out) {
    for (const auto& child : node.children()) inline_node(*child, ctx, out);
  }

  void wrap(const Node& node, Context ctx, char open, char close, std::string& out) {
    const std::string_view mark(&close, 1);
    std::string inner;
    inline_children(node, ctx, inner);
    // Markers must touch the text, so surrounding spaces move outside them.
    std::size_t b = inner.find_first_not_of(std::string_view(" \x01", 2));
    if (b == std::string::npos) {
      out += inner;
      return;
    }
    std::size_t e = inner.find_last_not_of(std::string_view(" \x01", 2)) + 1;
    // Emphasis right after emphasis of the same kind would put both markers in one run, which
    // reads as neither: the two become one, as the page shows them.
    const bool goes_on = b == 0 && last_wrap_.out == &out && last_wrap_.end == out.size() &&
                         last_wrap_.mark == mark && !last_wrap_.written.empty() &&
                         out.ends_with(last_wrap_.written);
    std::size_t start = out.size();
    if (goes_on) {
      start -= last_wrap_.written.size();
      out.resize(out.size() - mark.size());
    } else {
      out.append(inner, 0, b);
      start = out.size();
      out += open;
    }
    out.append(inner, b, e - b);
    out += mark;
    const bool closes_last = e == inner.size();
    out.append(inner, e, std::string::npos);
    last_wrap_ = {closes_last ? &out : nullptr, out.size(), std::string(mark),
                  out.substr(start, out.size() - start)};
  }

  // A code span's text waits between two marks of its own until the paragraph is finished:
  // spans that end up side by side are then joined, and the span's backticks written around it.
  void code_span(const Node& node, Context ctx, std::string& out) {
    std::string text = collapse_space(node.text_content());
    std::erase_if(text, is_internal);
    if (text.empty()) return;
    if (ctx.table) {
      // Table rows are split at pipes before code spans are read.
      std::string escaped;
      for (char c : text) {
        if (c == '|') escaped += '\\';
        escaped += c;
      }
      text = std::move(escaped);
    }
    out += kOpenCode;
    out += text;
    out += kCloseCode;
  }

  // Two code spans side by side would share one run of backticks between them, which reads as
  // neither: they become one span with both texts, which is what the page shows.
  static std::string write_code_spans(std::string text) {
    if (text.find(kOpenCode) == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
      if (text[i] != kOpenCode) {
        out += text[i++];
        continue;
      }
      std::string code;
      while (i < text.size() && text[i] == kOpenCode) {
        const std::size_t close = text.find(kCloseCode, i + 1);
        const std::size_t end = close == std::string::npos ? text.size() : close;
        code.append(text, i + 1, end - i - 1);
        i = close == std::string::npos ? text.size() : close + 1;
      }
      const std::string fence(longest_run(code, '`') + 1, '`');
      const bool pad = code.front() == '`' || code.back() == '`' ||
                       (code.front() == ' ' && code.back() == ' ' &&
                        code.find_first_not_of(' ') != std::string::npos);
      out += fence;
      if (pad) out += ' ';
      out += code;
      if (pad) out += ' ';
      out += fence;
    }
    return out;
  }

  // Code that holds links or line breaks, which a code span cannot hold: code that is one link
  // becomes a link whose text is code, and any other is written as code markup around Markdown
  // text, whose characters are escaped as any text's are.
  void code(const Node& node, Context ctx, std::string& out) {
    if (ctx.code) {
      inline_children(node, ctx, out);
      return;
    }
    const bool breaks = node.find_first([](const Node& n) { return n.is_element("br"); });
    if (!breaks && (ctx.link || node.find_first([](const Node& n) {
          return n.is_element("a") && link_address(n).has_value();
        }) == nullptr)) {
      code_span(node, ctx, out);
      return;
    }
    const Node* only = nullptr;
    bool one_link = true;
    for (const auto& child : node.children()) {
      if (child->is_text()) {
        if (child->text().find_first_not_of(" \t\n\r\f") != std::string::npos) one_link = false;
      } else if (child->is_element()) {
        one_link = one_link && only == nullptr && child->is_element("a");
        only = child.get();
      }
    }
    if (one_link && only != nullptr && !breaks) {
      // The space around the link inside the code still parts it from the words beside it.
      const std::string text = node.text_content();
      if (!text.empty() && is_html_space(text.front())) out += ' ';
      out += anchor_for(*only);
      link(*only, ctx, out, true);
      if (!text.empty() && is_html_space(text.back())) out += ' ';
      return;
    }
    ctx.code = true;
    // Emphasis markers would be text in code.
    ctx.strong = ctx.em = ctx.del = true;
    out += "<code>";
    inline_children(node, ctx, out);
    out += "</code>";
  }

  void image(const Node& node, std::string& out) {
    auto src = node.attr("src");
    if (!src || src->empty() || is_scripted_url(*src)) return;
    out += "![";
    append_escaped(collapse_space(node.attr("alt").value_or("")), out);
    out += "](";
    out += destination(*src);
    out += ')';
  }

  // A link, its text written as code when `as_code` (a link inside code: the code goes inside
  // the link, which Markdown allows and the other way round it does not).
  void link(const Node& node, Context ctx, std::string& out, bool as_code = false) {
    auto href = link_address(node);
    if (ctx.link || !href) {
      if (as_code) {
        code_span(node, ctx, out);
      } else {
        inline_children(node, ctx, out);
      }
      return;
    }
    ctx.link = true;
    std::string text;
    if (as_code) {
      code_span(node, ctx, text);
    } else {
      inline_children(node, ctx, text);
    }
    // Targets inside the link stand before it: an anchor inside a link would end the link.
    std::string anchors = std::exchange(pending_anchors_, {});
    std::string label = trim_spaces(text);
    if (label.empty()) {
      // Nothing to click on; the space it held still parts the words around it.
      out += anchors;
      out += text;
      return;
    }
    std::replace(label.begin(), label.end(), kBreak, ' ');
    if (!text.empty() && text.front() == ' ') out += ' ';
    out += anchors;
    out += '[';
    out += label;
    out += "](";
    out += destination(*href);
    out += ')';
    if (!text.empty() && text.back() == ' ') out += ' ';
  }

  void inline_node(const Node& node, Context ctx, std::string& out) {
    count_steps(1);
    if (node.is_text()) {
      append_escaped(collapse_space(node.text()), out);
      return;
    }
    if (!node.is_element() || is_dropped(node)) return;
    if (++ctx.depth > kMaxDepth) {
      append_escaped(collapse_space(node.text_content()), out);
      return;
    }
    if (ctx.link) {
      pending_anchors_ += anchor_for(node);
    } else {
      out += anchor_for(node);
    }
    const std::string& tag = node.tag();
    if (tag == "br") {
      out += kBreak;
    } else if (tag == "img") {
      image(node, out);
    } else if (tag == "math") {
      // Markdown has no form for a formula; it passes as MathML of its own vocabulary.
      if (NodePtr math = clean_math(node)) out += math_markup(*math);
    } else if (tag == "a") {
      link(node, ctx, out);
    } else if (tag == "code" || tag == "kbd" || tag == "samp" || tag == "tt") {
      code(node, ctx, out);
    } else if ((tag == "strong" || tag == "b") && !ctx.strong) {
      ctx.strong = true;
      wrap(node, ctx, kOpenStrong, kCloseStrong, out);
    } else if ((tag == "em" || tag == "i") && !ctx.em) {
      ctx.em = true;
      wrap(node, ctx, kOpenEm, kCloseEm, out);
    } else if ((tag == "del" || tag == "s" || tag == "strike") && !ctx.del) {
      ctx.del = true;
      wrap(node, ctx, kOpenDel, kCloseDel, out);
    } else if (!is_block(tag)) {
      inline_children(node, ctx, out);
    } else {
      // A block inside a link or a table cell: keep its words apart from their neighbours.
      out += ' ';
      inline_children(node, ctx, out);
      out += ' ';
    }
  }

  // Finishes paragraph text: single spaces, no blanks at the ends or around line breaks, and
  // line starts that would otherwise read as a list item, a heading underline or a table's
  // delimiter row escaped.
  static std::string finish_paragraph(std::string_view raw) {
    std::string collapsed;
    collapsed.reserve(raw.size());
    bool in_code = false;
    for (char c : raw) {
      if (c == kOpenCode || c == kCloseCode) in_code = c == kOpenCode;
      if (in_code || c == kCloseCode) {
        collapsed += c;
        continue;
      }
      if (c == ' ' &&
          (collapsed.empty() || collapsed.back() == ' ' || collapsed.back() == kBreak)) {
        continue;
      }
      if (c == kBreak && !collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
      collapsed += c;
    }
    std::string text = write_code_spans(resolve_marks(trim_spaces(collapsed)));
    std::string out;
    out.reserve(text.size() + 8);
    bool line_start = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == kBreak) {
        out += "\\\n";
        line_start = true;
        continue;
      }
      if (line_start) {
        line_start = false;
        // A colon before a dash starts a table's delimiter row below the line before.
        if (c == '-' || c == '+' || c == '=' ||
            (c == ':' && i + 1 < text.size() && text[i + 1] == '-')) {
          out += '\\';
        } else if (c >= '0' && c <= '9') {
          std::size_t j = i;
          while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
          if (j < text.size() && (text[j] == '.' || text[j] == ')')) {
            out.append(text, i, j - i);
            out += '\\';
            i = j - 1;
            continue;
          }
        }
      }
      out += c;
    }
    return out;
  }

  // The emphasis markers, written where they open and close as the renderer reads them: a pair
  // whose opening marker cannot open (a space after it, or punctuation after it and a letter
  // before) or whose closing marker cannot close is left out, and its text stays plain text
  // instead of showing stray asterisks. Markers side by side count as one run, as they read.
  static std::string resolve_marks(std::string text) {
    if (std::none_of(text.begin(), text.end(), is_mark)) return text;
    auto space = [](int c) { return c < 0 || c == ' ' || c == '\t' || c == '\n' || c == kBreak; };
    auto punctuation = [](int c) {
      return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
             (c >= '{' && c <= '~') || c == kOpenCode || c == kCloseCode;
    };
    auto before = [&](std::size_t i) {
      while (i > 0 && is_mark(text[i - 1])) --i;
      return i == 0 ? -1 : static_cast<int>(static_cast<unsigned char>(text[i - 1]));
    };
    auto after = [&](std::size_t i) {
      ++i;
      while (i < text.size() && is_mark(text[i])) ++i;
      return i >= text.size() ? -1 : static_cast<int>(static_cast<unsigned char>(text[i]));
    };
    std::vector<std::size_t> open;
    std::vector<char> keep(text.size(), 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!is_mark(text[i])) continue;
      if (opens(text[i])) {
        open.push_back(i);
        continue;
      }
      if (open.empty()) continue;
      const std::size_t o = open.back();
      open.pop_back();
      const int prev_o = before(o);
      const int next_o = after(o);
      const int prev_c = before(i);
      const int next_c = after(i);
      const bool can_open =
          !space(next_o) && (!punctuation(next_o) || space(prev_o) || punctuation(prev_o));
      const bool can_close =
          !space(prev_c) && (!punctuation(prev_c) || space(next_c) || punctuation(next_c));
      keep[o] = keep[i] = can_open && can_close ? 1 : 0;
    }
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!is_mark(text[i])) {
        out += text[i];
      } else if (keep[i] != 0) {
        out += mark_text(text[i]);
      }
    }
    return out;
  }

  // Whether a paragraph's text would read as a link reference definition ("[label]: ..."),
  // which the renderer takes out of the text: a label ends at the first bracket that is not
  // escaped, inside a code span too (a link whose text starts with the code "]:"), and holds no
  // other bracket.
  static bool reads_as_definition(std::string_view text) {
    if (!text.starts_with('[')) return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '[') {
        return false;
      } else if (text[i] == ']') {
        return i + 1 < text.size() && text[i + 1] == ':';
      }
    }
    return false;
  }

  void flush(std::string& para, std::vector<Block>& out, const Context& ctx) {
    std::string text = finish_paragraph(para);
    para.clear();
    if (!ctx.link_to.empty()) {
      // Inside a link around blocks: the paragraph's text is the link's, and the targets in
      // it stand before it.
      std::string anchors = std::exchange(pending_anchors_, {});
      if (!text.empty()) text = "[" + text + "](" + destination(ctx.link_to) + ")";
      text.insert(0, anchors);
    }
    // An empty element before it keeps it a paragraph, and shows nothing.
    if (reads_as_definition(text)) text.insert(0, "<span></span>");
    if (!text.empty()) out.push_back({std::move(text), BlockKind::Paragraph});
  }

  void blocks_of(const Node& parent, Context ctx, std::vector<Block>& out) {
    std::string para;
    if (++ctx.depth > kMaxDepth) {
      append_escaped(collapse_space(parent.text_content()), para);
      flush(para, out, ctx);
      return;
    }
    for (const auto& child : parent.children()) {
      count_steps(1);
      if (child->is_text()) {
        append_escaped(collapse_space(child->text()), para);
      } else if (!child->is_element() || is_dropped(*child)) {
        continue;
      } else if (flows_inline(*child)) {
        inline_node(*child, ctx, para);
      } else {
        flush(para, out, ctx);
        block_of(*child, ctx, out);
      }
    }
    flush(para, out, ctx);
  }

  // One line of text for a heading or a table cell.
  std::string single_line(const Node& node, Context ctx) {
    std::vector<Block> blocks;
    blocks_of(node, ctx, blocks);
    return one_line(blocks);
  }

  // A line break stays one as markup: a heading and a table row end at the line's end.
  static std::string one_line(const std::vector<Block>& blocks) {
    std::string text;
    for (const auto& b : blocks) {
      if (!text.empty()) text += ' ';
      text += b.text;
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
        out += "<br>";
        ++i;
      } else {
        out += text[i] == '\n' ? ' ' : text[i];
      }
    }
    return out;
  }

  void block_of(const Node& node, Context ctx, std::vector<Block>& out) {
    std::string anchor = anchor_for(node);
    const std::size_t first = out.size();
    block_content(node, ctx, out);
    place_anchor(std::move(anchor), out, first);
  }

  void block_content(const Node& node, Context ctx, std::vector<Block>& out) {
    const std::string& tag = node.tag();
    // Quotes and lists past the last level Markdown keeps are containers only.
    const bool too_deep = ctx.nesting >= kMaxNesting;
    if (is_heading(tag)) {
      std::string text = single_line(node, ctx);
      if (!text.empty()) {
        out.push_back({std::string(static_cast<std::size_t>(tag[1] - '0'), '#') + " " + text,
                       BlockKind::Other});
      }
    } else if (tag == "hr") {
      out.push_back({"* * *", BlockKind::Other});
    } else if (tag == "pre") {
      code_block(node, out);
    } else if (tag == "blockquote" && !too_deep) {
      std::vector<Block> inner;
      ++ctx.nesting;
      blocks_of(node, ctx, inner);
      std::string body = join(inner, false);
      if (!body.empty()) out.push_back({prefix_lines(body, "> ", ">"), BlockKind::Other});
    } else if ((tag == "ul" || tag == "ol") && !too_deep) {
      ++ctx.nesting;
      list(node, ctx, out);
    } else if (tag == "table") {
      table(node, ctx, out);
    } else {
      if (tag == "a" && !ctx.link) {
        if (auto href = link_address(node)) {
          ctx.link = true;
          ctx.link_to = *href;
        }
      }
      blocks_of(node, ctx, out);
    }
  }

  static std::string prefix_lines(std::string_view text, std::string_view first,
                                  std::string_view rest, std::string_view blank) {
    count_steps(text.size());
    std::string out;
    bool at_first = true;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      std::size_t nl = text.find('\n', pos);
      std::string_view line =
          text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (at_first) {
        out += first;
      } else {
        out += line.empty() ? blank : rest;
      }
      at_first = false;
      out += line;
      if (nl == std::string_view::npos) break;
      out += '\n';
      pos = nl + 1;
    }
    return out;
  }

  static std::string prefix_lines(std::string_view text, std::string_view prefix,
                                  std::string_view blank) {
    return prefix_lines(text, prefix, prefix, blank);
  }

  void code_block(const Node& node, std::vector<Block>& out) {
    // A place inside the code that a link leads to is kept before the code: code holds text
    // only.
    std::string anchors;
    for (const Node* n : node.find_all([](const Node& n) { return n.is_element(); })) {
      anchors += anchor_for(*n);
    }
    if (!anchors.empty()) out.push_back({std::move(anchors), BlockKind::Other});
    std::string text = node.text_content();
    std::erase(text, kBreak);
    if (text.find_first_not_of(" \t\r\n\f") == std::string::npos) return;
    if (text.back() != '\n') text += '\n';
    std::string fence(std::max<std::size_t>(3, longest_run(text, '`') + 1), '`');
    out.push_back({fence + "\n" + text + fence, BlockKind::Other});
  }

  // A line that reads as a thematic break: three or more of one of "-", "*", "_", with spaces.
  static bool is_rule_line(std::string_view line) {
    char mark = 0;
    std::size_t marks = 0;
    for (char c : line) {
      if (c == ' ' || c == '\t') continue;
      if (c != '-' && c != '*' && c != '_') return false;
      if (mark != 0 && c != mark) return false;
      mark = c;
      ++marks;
    }
    return marks >= 3;
  }

  static bool is_checkbox(const Node& n) {
    if (!n.is_element("input")) return false;
    auto type = n.attr("type");
    return type && (*type == "checkbox" || *type == "CHECKBOX");
  }

  void list(const Node& node, Context ctx, std::vector<Block>& out) {
    const bool ordered = node.tag() == "ol";
    // A list right after another would merge with it; a different marker keeps them apart.
    const bool alternate = !out.empty() && out.back().kind == BlockKind::List &&
                           out.back().ordered == ordered && !out.back().alternate;
    long number = 1;
    if (ordered) {
      if (auto start = node.attr("start")) {
        long value = 1;
        auto [ptr, ec] = std::from_chars(start->data(), start->data() + start->size(), value);
        if (ec == std::errc() && value >= 0 && value <= 999999999) number = value;
      }
    }
    std::string text;
    auto add_item = [&](const std::vector<Block>& inner, const Node* item) {
      std::string body = join(inner, true);
      const Node* first =
          item ? item->find_first([](const Node& n) { return n.is_element(); }) : nullptr;
      if (first && is_checkbox(*first)) {
        body = std::string(first->has_attr("checked") ? "[x] " : "[ ] ") + body;
      }
      std::string marker =
          ordered ? std::to_string(number++) + (alternate ? ")" : ".") : (alternate ? "*" : "-");
      if (!text.empty()) text += '\n';
      const std::string indent(marker.size() + 1, ' ');
      if (body.empty()) {
        text += marker;
      } else if (is_rule_line(marker + " " + body.substr(0, body.find('\n')))) {
        // "- - -" (an empty item in an item in an item) would read as a rule: the item's
        // content starts on the line after its marker.
        text += marker + "\n" + prefix_lines(body, indent, indent, "");
      } else {
        text += prefix_lines(body, marker + " ", indent, "");
      }
    };
    // Text written straight into the list, outside any item, is shown by browsers all the
    // same; it becomes an item of its own rather than being lost.
    std::string loose;
    auto flush_loose = [&] {
      std::vector<Block> inner;
      flush(loose, inner, ctx);
      if (!inner.empty()) add_item(inner, nullptr);
    };
    // An element around items (an anchor the parser moved into the list) holds the list's own
    // items: its children are walked as the list's, with a stack of their own.
    auto wraps_items = [](const Node& n) {
      return std::any_of(n.children().begin(), n.children().end(),
                         [](const NodePtr& c) { return c->is_element("li"); });
    };
    std::string wrapper_anchors;
    std::vector<std::pair<const Node*, std::size_t>> walk{{&node, 0}};
    while (!walk.empty()) {
      const Node& parent = *walk.back().first;
      if (walk.back().second >= parent.children().size()) {
        walk.pop_back();
        continue;
      }
      const Node* child = parent.children()[walk.back().second++].get();
      count_steps(1);
      if (child->is_text()) {
        append_escaped(collapse_space(child->text()), loose);
        continue;
      }
      if (!child->is_element() || is_dropped(*child)) continue;
      if (!child->is_element("li") && wraps_items(*child)) {
        wrapper_anchors += anchor_for(*child);
        walk.emplace_back(child, 0);
        continue;
      }
      if (!child->is_element("li") && flows_inline(*child)) {
        inline_node(*child, ctx, loose);
        continue;
      }
      flush_loose();
      std::vector<Block> inner;
      std::string anchor = std::exchange(wrapper_anchors, {});
      if (child->is_element("li")) {
        anchor += anchor_for(*child);
        blocks_of(*child, ctx, inner);
      } else {
        block_of(*child, ctx, inner);
      }
      place_anchor(std::move(anchor), inner, 0);
      add_item(inner, child);
    }
    flush_loose();
    if (!text.empty()) out.push_back({std::move(text), BlockKind::List, ordered, alternate});
  }

  // A cell's span, when it is more than one column or row and a number a table can have.
  static std::string span_attributes(const Node& cell) {
    std::string out;
    for (std::string_view name : {"colspan", "rowspan"}) {
      auto value = cell.attr(name);
      if (!value) continue;
      std::string_view digits = platform::unicode::trim(*value);
      int n = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && ptr == digits.data() + digits.size() && n > 1 && n <= 1000) {
        out += " " + std::string(name) + "=\"" + std::to_string(n) + "\"";
      }
    }
    return out;
  }

  // A table keeps its rows and cells. A grid of one line of text per cell is a Markdown table;
  // any other (a cell holding paragraphs, lists, code, headings or a table of its own, rows of
  // different lengths, cells that span, a caption) is written as table markup whose cells hold
  // Markdown blocks: a blank line after a cell's opening tag ends the markup, so the renderer
  // reads what follows as Markdown, up to the blank line before the closing tag. Only a table
  // marked as a layout's keeps its blocks without rows and cells.
  void table(const Node& node, Context ctx, std::vector<Block>& out) {
    std::vector<const Node*> rows;
    std::vector<const Node*> captions;
    for (const auto& child : node.children()) {
      if (child->is_element("caption")) captions.push_back(child.get());
      if (child->is_element("tr")) rows.push_back(child.get());
      if (child->is_element("thead") || child->is_element("tbody") || child->is_element("tfoot")) {
        for (const auto& row : child->children()) {
          if (row->is_element("tr")) rows.push_back(row.get());
        }
      }
    }
    std::vector<std::vector<const Node*>> cells;
    std::size_t columns = 0;
    for (const Node* row : rows) {
      std::vector<const Node*> line;
      for (const auto& cell : row->children()) {
        if (cell->is_element("td") || cell->is_element("th")) line.push_back(cell.get());
      }
      columns = std::max(columns, line.size());
      cells.push_back(std::move(line));
    }
    const auto role = node.attr("role");
    if (role && (*role == "presentation" || *role == "none")) {
      for (const Node* caption : captions) blocks_of(*caption, ctx, out);
      for (const auto& line : cells) {
        for (const Node* cell : line) block_of(*cell, ctx, out);
      }
      return;
    }
    if (columns == 0) {
      for (const Node* caption : captions) blocks_of(*caption, ctx, out);
      return;
    }
    const std::set<std::string> emitted_before = emitted_;
    const std::string pending_before = pending_anchors_;
    // Decided on the tree first: converting a cell that holds a table of its own twice would
    // cost twice per level of nesting.
    bool grid = captions.empty();
    for (std::size_t r = 0; grid && r < cells.size(); ++r) {
      if (cells[r].size() != columns) grid = false;
      for (const Node* cell : cells[r]) {
        if (!grid) break;
        if (!span_attributes(*cell).empty() || cell->find_first([](const Node& n) {
              return n.is_element() && (among(kStructural, n.tag()) || is_heading(n.tag()));
            }) != nullptr) {
          grid = false;
        }
      }
    }
    Context in_table = ctx;
    in_table.table = true;
    std::vector<std::vector<std::string>> lines;
    for (std::size_t r = 0; grid && r < cells.size(); ++r) {
      std::vector<std::string> line;
      for (const Node* cell : cells[r]) {
        std::string anchor = anchor_for(*cell);
        std::vector<Block> blocks;
        blocks_of(*cell, in_table, blocks);
        if (blocks.size() > 1 || (blocks.size() == 1 && blocks[0].kind != BlockKind::Paragraph)) {
          grid = false;
          break;
        }
        line.push_back(anchor + one_line(blocks));
      }
      lines.push_back(std::move(line));
    }
    if (grid) {
      std::string text;
      for (std::size_t r = 0; r < lines.size(); ++r) {
        text += '|';
        for (const std::string& cell : lines[r]) {
          text += ' ';
          text += cell;
          text += " |";
        }
        text += '\n';
        if (r == 0) {
          text += '|';
          for (std::size_t c = 0; c < columns; ++c) text += " --- |";
          text += '\n';
        }
      }
      text.pop_back();
      out.push_back({std::move(text), BlockKind::Other});
      return;
    }
    emitted_ = emitted_before;  // the cells are read again
    pending_anchors_ = pending_before;
    std::string text = "<table>";
    auto part = [&](const Node& element, std::string_view tag, std::string_view attributes) {
      std::string anchor = anchor_for(element);
      std::vector<Block> inner;
      blocks_of(element, ctx, inner);
      place_anchor(std::move(anchor), inner, 0);
      const std::string body = join(inner, false);
      text += "\n<";
      text += tag;
      text += attributes;
      text += '>';
      if (!body.empty()) text += "\n\n" + body + "\n\n";
      text += "</";
      text += tag;
      text += '>';
    };
    for (const Node* caption : captions) part(*caption, "caption", "");
    // The row group written out, as the parser would add it.
    text += "\n<tbody>";
    for (const auto& line : cells) {
      text += "\n<tr>";
      for (const Node* cell : line) part(*cell, cell->tag(), span_attributes(*cell));
      text += "\n</tr>";
    }
    text += "\n</tbody>\n</table>";
    out.push_back({std::move(text), BlockKind::Other});
  }

  // Whether a list may follow a paragraph line directly: one whose first item is empty, or an
  // ordered one that does not start at 1, would be read as more of the paragraph.
  static bool interrupts(const Block& list) {
    const std::string_view first = std::string_view(list.text).substr(0, list.text.find('\n'));
    if (first.find(' ') == std::string_view::npos) return false;
    return !list.ordered || first.starts_with("1.") || first.starts_with("1)");
  }

  static std::string join(const std::vector<Block>& blocks, bool in_item) {
    std::string out;
    for (const Block& block : blocks) count_steps(block.text.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i > 0) {
        // Inside a list item a sub-list follows its text directly, keeping the list tight.
        bool tight = in_item && blocks[i].kind == BlockKind::List &&
                     blocks[i - 1].kind == BlockKind::Paragraph && interrupts(blocks[i]);
        out += tight ? "\n" : "\n\n";
      }
      out += blocks[i].text;
    }
    return out;
  }

  struct LastWrap {
    const std::string* out = nullptr;  // where it was written, and up to where
    std::size_t end = 0;
    std::string mark;
    std::string written;  // its Markdown, markers included
  };
  LastWrap last_wrap_;
  std::set<std::string> targets_;  // ids the fragment's own links point at
  std::set<std::string> emitted_;  // ids already written once
  std::unordered_set<const Node*> holds_block_;
  // Targets met inside a link's text, written before the link.
  std::string pending_anchors_;
};

}  // namespace

std::string node_to_markdown(const Node& node) { return Converter().run(node); }

std::string html_to_markdown(std::string_view html) {
  Document doc = parse_fragment(html);
  return node_to_markdown(doc.root());
}

}  // namespace platform::html
