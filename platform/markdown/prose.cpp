#include "platform/markdown/prose.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/html/markup_scan.h"
#include "platform/markdown/parser.h"

namespace platform::markdown {
namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

bool starts_with_no_case(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// Elements whose text is shown as written (or not at all): what a raw tag of theirs opens, up to
// its end tag, is kept as it is.
constexpr std::array<std::string_view, 9> kVerbatimElements = {
    "code", "kbd", "samp", "tt", "pre", "script", "style", "textarea", "xmp"};

// A search for `needle` in `text` from successive positions that never go back, answered from
// the last search where it can: a run of openers without a closer looks once, not once each.
class Finder {
 public:
  Finder(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  std::size_t from(std::size_t at) {
    if (searched_ && at >= from_ && (found_ == std::string_view::npos || found_ >= at)) {
      return found_;
    }
    searched_ = true;
    from_ = at;
    found_ = text_.find(needle_, at);
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view needle_;
  bool searched_ = false;
  std::size_t from_ = 0;
  std::size_t found_ = std::string_view::npos;
};

// Code spans, raw HTML and autolinks inside one block of text, found left to right as the
// renderer finds them; whatever starts first wins.
class InlineScanner {
 public:
  InlineScanner(std::string_view text, std::size_t base, std::vector<TextSpan>& out)
      : text_(text), base_(base), out_(out) {
    for (std::size_t i = text.find('`'); i != std::string_view::npos; i = text.find('`', i)) {
      std::size_t j = i;
      while (j < text.size() && text[j] == '`') ++j;
      runs_[j - i].push_back(i);
      i = j;
    }
  }

  void run() {
    std::size_t i = 0;
    while (i < text_.size()) {
      i = text_.find_first_of("\\`<", i);
      if (i == std::string_view::npos) break;
      const char c = text_[i];
      if (c == '\\') {
        i += i + 1 < text_.size() && is_ascii_punctuation(text_[i + 1]) ? 2 : 1;
      } else if (c == '`') {
        i = code_span(i);
      } else {
        const std::size_t end = html(i);
        i = end > i ? end : i + 1;
      }
    }
  }

 private:
  void add(std::size_t begin, std::size_t end, TextPart part) {
    if (end > begin) out_.push_back({base_ + begin, base_ + end, part});
  }

  std::size_t code_span(std::size_t i) {
    std::size_t j = i;
    while (j < text_.size() && text_[j] == '`') ++j;
    auto runs = runs_.find(j - i);
    if (runs == runs_.end()) return j;
    std::size_t& cursor = cursors_[j - i];
    const std::vector<std::size_t>& at = runs->second;
    while (cursor < at.size() && at[cursor] < j) ++cursor;
    if (cursor == at.size()) return j;
    const std::size_t end = at[cursor] + (j - i);
    add(i, end, TextPart::Code);
    return end;
  }

  // The end of the raw HTML or autolink at `lt`, or `lt` when there is none.
  std::size_t html(std::size_t lt) {
    if (std::size_t end = autolink(lt); end > lt) return end;
    const std::size_t n = text_.size();
    auto delimited = [&](Finder& finder, std::size_t from, std::size_t close_size) {
      const std::size_t close = finder.from(from);
      if (close == std::string_view::npos) return lt;
      add(lt, close + close_size, TextPart::Comment);
      return close + close_size;
    };
    if (text_.substr(lt, 4) == "<!--") {
      if (text_.substr(lt + 4, 1) == ">" || text_.substr(lt + 4, 2) == "->") return lt;
      return delimited(comment_end_, lt + 4, 3);
    }
    if (text_.substr(lt, 2) == "<?") return delimited(pi_end_, lt + 2, 2);
    if (text_.substr(lt, 9) == "<![CDATA[") return delimited(cdata_end_, lt + 9, 3);
    if (text_.substr(lt, 2) == "<!" && lt + 2 < n && is_letter(text_[lt + 2])) {
      return delimited(gt_, lt + 2, 1);
    }
    const bool closing = text_.substr(lt, 2) == "</";
    std::size_t p = lt + (closing ? 2 : 1);
    if (p >= n || !is_letter(text_[p])) return lt;
    const std::size_t name_from = p;
    while (p < n && (is_letter(text_[p]) || is_digit(text_[p]) || text_[p] == '-')) ++p;
    std::string name;
    for (std::size_t k = name_from; k < p && name.size() < 16; ++k) name += lower(text_[k]);
    if (closing) {
      while (p < n && is_space(text_[p])) ++p;
      if (p >= n || text_[p] != '>') return lt;
      add(lt, p + 1, TextPart::Tag);
      return p + 1;
    }
    std::vector<std::pair<std::size_t, std::size_t>> values;
    std::size_t end = 0;
    while (true) {
      const std::size_t ws = p;
      while (p < n && is_space(text_[p])) ++p;
      if (p < n && text_[p] == '>') {
        end = p + 1;
        break;
      }
      if (p + 1 < n && text_[p] == '/' && text_[p + 1] == '>') {
        end = p + 2;
        break;
      }
      if (p == ws || p >= n) return lt;
      const char first = text_[p];
      if (!is_letter(first) && first != '_' && first != ':') return lt;
      while (p < n && (is_letter(text_[p]) || is_digit(text_[p]) || text_[p] == '_' ||
                       text_[p] == '.' || text_[p] == ':' || text_[p] == '-')) {
        ++p;
      }
      std::size_t q = p;
      while (q < n && is_space(text_[q])) ++q;
      if (q >= n || text_[q] != '=') continue;
      ++q;
      while (q < n && is_space(text_[q])) ++q;
      if (q >= n) return lt;
      if (text_[q] == '"' || text_[q] == '\'') {
        const std::size_t close = (text_[q] == '"' ? double_quote_ : single_quote_).from(q + 1);
        if (close == std::string_view::npos) return lt;
        values.emplace_back(q + 1, close);
        p = close + 1;
      } else {
        std::size_t v = q;
        while (v < n && !is_space(text_[v]) && std::strchr("\"'=<>`", text_[v]) == nullptr) ++v;
        if (v == q) return lt;
        values.emplace_back(q, v);
        p = v;
      }
    }
    std::size_t from = lt;
    for (const auto& [vb, ve] : values) {
      add(from, vb, TextPart::Tag);
      add(vb, ve, TextPart::Value);
      from = ve;
    }
    add(from, end, TextPart::Tag);
    if (std::find(kVerbatimElements.begin(), kVerbatimElements.end(), name) ==
        kVerbatimElements.end()) {
      return end;
    }
    const std::size_t close = verbatim_end(name, end);
    if (close == std::string_view::npos) return end;
    add(end, close, TextPart::Code);
    return close;
  }

  // Where the element `name` opened before `from` is closed: its "</name" without regard to
  // case. Each name's search goes forward only.
  std::size_t verbatim_end(const std::string& name, std::size_t from) {
    auto [memo, fresh] = verbatim_.try_emplace(name);
    if (!fresh && (memo->second.second == std::string_view::npos || memo->second.second >= from) &&
        from >= memo->second.first) {
      return memo->second.second;
    }
    std::size_t found = std::string_view::npos;
    for (std::size_t at = text_.find("</", from); at != std::string_view::npos;
         at = text_.find("</", at + 2)) {
      if (starts_with_no_case(text_, at + 2, name)) {
        found = at;
        break;
      }
    }
    memo->second = {from, found};
    return found;
  }

  // An autolink: "<scheme:address>" or "<user@host>"; its address is kept as written.
  std::size_t autolink(std::size_t lt) {
    const std::size_t n = text_.size();
    std::size_t p = lt + 1;
    if (p < n && is_letter(text_[p])) {
      std::size_t q = p + 1;
      while (q < n && q - p < 32 &&
             (is_letter(text_[q]) || is_digit(text_[q]) || text_[q] == '+' || text_[q] == '.' ||
              text_[q] == '-')) {
        ++q;
      }
      if (q < n && text_[q] == ':' && q - p >= 2) {
        std::size_t r = q + 1;
        while (r<n&& static_cast<unsigned char>(text_[r])> 0x20 && text_[r] != '<' &&
               text_[r] != '>') {
          ++r;
        }
        if (r < n && text_[r] == '>') {
          add(lt + 1, r, TextPart::Value);
          return r + 1;
        }
      }
    }
    std::size_t at = p;
    while (at < n && (is_letter(text_[at]) || is_digit(text_[at]) ||
                      std::strchr(".!#$%&'*+/=?^_`{|}~-", text_[at]) != nullptr)) {
      ++at;
    }
    if (at == p || at >= n || text_[at] != '@') return lt;
    std::size_t r = at + 1;
    while (r < n &&
           (is_letter(text_[r]) || is_digit(text_[r]) || text_[r] == '-' || text_[r] == '.')) {
      ++r;
    }
    if (r == at + 1 || r >= n || text_[r] != '>') return lt;
    add(lt + 1, r, TextPart::Value);
    return r + 1;
  }

  std::string_view text_;
  std::size_t base_;
  std::vector<TextSpan>& out_;
  std::unordered_map<std::size_t, std::vector<std::size_t>> runs_;  // length -> run starts
  std::unordered_map<std::size_t, std::size_t> cursors_;
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> verbatim_;
  Finder comment_end_{text_, "-->"};
  Finder pi_end_{text_, "?>"};
  Finder cdata_end_{text_, "]]>"};
  Finder gt_{text_, ">"};
  Finder double_quote_{text_, "\""};
  Finder single_quote_{text_, "'"};
};

// What a raw HTML block is, from the text it starts with: raw content, a comment-like block, or
// markup.
enum class HtmlBlock { Raw, Comment, Markup };

HtmlBlock html_block_kind(std::string_view first_line) {
  std::size_t i = 0;
  while (i < first_line.size() && (first_line[i] == ' ' || first_line[i] == '\t')) ++i;
  for (std::string_view raw : {"<pre", "<script", "<style", "<textarea"}) {
    if (!starts_with_no_case(first_line, i, raw)) continue;
    const std::size_t after = i + raw.size();
    if (after >= first_line.size() || is_space(first_line[after]) || first_line[after] == '>') {
      return HtmlBlock::Raw;
    }
  }
  if (first_line.substr(i, 2) == "<!" || first_line.substr(i, 2) == "<?") {
    return HtmlBlock::Comment;
  }
  return HtmlBlock::Markup;
}

TextPart part_of(html::MarkupPart part) {
  switch (part) {
    case html::MarkupPart::Text:
      return TextPart::Prose;
    case html::MarkupPart::Tag:
      return TextPart::Tag;
    case html::MarkupPart::Value:
      return TextPart::Value;
    case html::MarkupPart::Comment:
      return TextPart::Comment;
    case html::MarkupPart::Raw:
      return TextPart::Code;
  }
  return TextPart::Code;
}

// Whether the fenced code block ends with its closing fence: its last line, past the markers of
// the containers it sits in, is a run of at least `length` fence characters and white space.
bool closes_fence(std::string_view last_line, char fence, int length) {
  std::size_t i = 0;
  while (i < last_line.size() &&
         (last_line[i] == ' ' || last_line[i] == '>' || last_line[i] == '\t')) {
    ++i;
  }
  std::size_t run = 0;
  while (i < last_line.size() && last_line[i] == fence) {
    ++i;
    ++run;
  }
  if (run < static_cast<std::size_t>(std::max(length, 3))) return false;
  for (; i < last_line.size(); ++i) {
    if (!is_space(last_line[i])) return false;
  }
  return true;
}

}  // namespace

ProseMap::ProseMap(std::string_view markdown) { build(markdown); }

ProseMap::ProseMap(std::string_view markdown, std::string_view open_fence) {
  if (open_fence.empty()) {
    build(markdown);
    return;
  }
  std::string text(open_fence);
  text += '\n';
  const std::size_t shift = text.size();
  text += markdown;
  build(text);
  // The opening line is not the text's: every place moves back by its length.
  line_starts_.erase(line_starts_.begin());
  lines_.erase(lines_.begin());
  std::vector<std::pair<std::size_t, std::size_t>> underlines;
  for (const auto& [line, first_text] : underlines_) {
    if (line > 0) underlines.emplace_back(line - 1, first_text > 0 ? first_text - 1 : 0);
  }
  underlines_ = std::move(underlines);
  for (std::size_t& start : line_starts_) start -= shift;
  if (line_starts_.empty()) {
    line_starts_.push_back(0);
    lines_.push_back(LineKind::Code);
  }
  std::vector<TextSpan> moved;
  for (const TextSpan& span : spans_) {
    if (span.end <= shift) continue;
    moved.push_back({std::max(span.begin, shift) - shift, span.end - shift, span.part});
  }
  spans_ = std::move(moved);
}

void ProseMap::build(std::string_view markdown) {
  line_starts_.push_back(0);
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    if (markdown[i] == '\n' ||
        (markdown[i] == '\r' && (i + 1 >= markdown.size() || markdown[i + 1] != '\n'))) {
      if (i + 1 < markdown.size()) line_starts_.push_back(i + 1);
    }
  }
  lines_.assign(line_starts_.size(), LineKind::Text);
  if (markdown.empty()) return;
  // A run of blocks at a time, as the book's chapters are parsed: the renderer's tree of a whole
  // book is many times its size, and every pass over the text makes a map.
  constexpr std::size_t kLeastRun = 64 * 1024;
  std::size_t start = 0;
  for (std::size_t cut = detail::next_run_cut(markdown, kLeastRun);;) {
    const std::size_t stop = cut == std::string_view::npos ? markdown.size() : cut;
    detail::ParserPtr parser = detail::new_parser();
    cmark_parser_feed(parser.get(), markdown.data() + start, stop - start);
    detail::NodePtr root(cmark_parser_finish(parser.get()));
    if (stop < markdown.size() && detail::ends_open(root.get())) {
      // A block still open there takes in what follows: the run is tried again at least twice
      // as long, as parse_in_runs does.
      cut = detail::next_run_cut(markdown, stop + (stop - start));
      continue;
    }
    const auto first_line =
        static_cast<std::size_t>(std::upper_bound(line_starts_.begin(), line_starts_.end(), start) -
                                 line_starts_.begin() - 1);
    map_run(markdown, root.get(), static_cast<int>(first_line));
    if (stop == markdown.size()) break;
    start = stop;
    cut = detail::next_run_cut(markdown, start + kLeastRun);
  }
  std::sort(spans_.begin(), spans_.end(),
            [](const TextSpan& a, const TextSpan& b) { return a.begin < b.begin; });
  // Blocks do not overlap; a block nested in another (a paragraph in a raw HTML block cannot
  // be) would only repeat bytes already kept.
  std::vector<TextSpan> merged;
  merged.reserve(spans_.size());
  for (const TextSpan& span : spans_) {
    if (!merged.empty() && span.begin < merged.back().end) {
      if (span.end > merged.back().end) merged.push_back({merged.back().end, span.end, span.part});
      continue;
    }
    merged.push_back(span);
  }
  spans_ = std::move(merged);
  std::sort(underlines_.begin(), underlines_.end());
}

// The blocks of one run, whose first line is the text's line `line_offset` (counted from 0).
void ProseMap::map_run(std::string_view markdown, cmark_node* root, int line_offset) {
  const std::size_t lines = line_starts_.size();
  auto line_begin = [&](int line) {
    const auto k = static_cast<std::size_t>(std::max(line, 1) - 1);
    return k < lines ? line_starts_[k] : markdown.size();
  };
  auto line_end = [&](int line) {
    const auto k = static_cast<std::size_t>(std::max(line, 1));
    return k < lines ? line_starts_[k] : markdown.size();
  };
  auto mark_lines = [&](int first, int last, LineKind kind) {
    for (int l = std::max(first, 1); l <= last && static_cast<std::size_t>(l) <= lines; ++l) {
      lines_[static_cast<std::size_t>(l - 1)] = kind;
    }
  };

  // The first and last lines the renderer gives its underlined headings, and the lines where a
  // node starts.
  std::vector<std::pair<int, int>> underlined;
  std::vector<int> starts;
  cmark_iter* iter = cmark_iter_new(root);
  for (cmark_event_type ev = cmark_iter_next(iter); ev != CMARK_EVENT_DONE;
       ev = cmark_iter_next(iter)) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    const cmark_node_type type = cmark_node_get_type(node);
    if (cmark_node_get_start_line(node) > 0) {
      starts.push_back(cmark_node_get_start_line(node) + line_offset);
    }
    const int first = cmark_node_get_start_line(node) + line_offset;
    const int last = std::max(first, cmark_node_get_end_line(node) + line_offset);
    const std::size_t begin = line_begin(first);
    const std::size_t end = std::max(begin, line_end(last));
    if (type == CMARK_NODE_CODE_BLOCK) {
      mark_lines(first, last, LineKind::Code);
      spans_.push_back({begin, end, TextPart::Code});
      int length = 0;
      int offset = 0;
      char fence = 0;
      if (cmark_node_get_fenced(node, &length, &offset, &fence) != 0 && end == markdown.size()) {
        std::string_view last_line = markdown.substr(line_begin(last), end - line_begin(last));
        if (first == last || !closes_fence(last_line, fence, length)) {
          const std::size_t opener_end = markdown.find_first_of("\r\n", begin);
          open_fence_ = std::string(markdown.substr(begin, opener_end == std::string_view::npos
                                                               ? std::string_view::npos
                                                               : opener_end - begin));
        }
      }
    } else if (type == CMARK_NODE_HTML_BLOCK) {
      const std::string_view block = markdown.substr(begin, end - begin);
      const auto column = static_cast<std::size_t>(std::max(cmark_node_get_start_column(node), 1));
      const std::size_t first_end = line_end(first) - begin;
      const std::string_view first_line = block.substr(std::min(column - 1, first_end),
                                                       first_end - std::min(column - 1, first_end));
      switch (html_block_kind(first_line)) {
        case HtmlBlock::Raw:
          mark_lines(first, last, LineKind::Code);
          spans_.push_back({begin, end, TextPart::Code});
          break;
        case HtmlBlock::Comment:
          mark_lines(first, last, LineKind::Code);
          spans_.push_back({begin, end, TextPart::Comment});
          break;
        case HtmlBlock::Markup:
          mark_lines(first, last, LineKind::Markup);
          for (const html::MarkupSpan& span : html::scan_markup(block)) {
            if (span.part != html::MarkupPart::Text) {
              spans_.push_back({begin + span.begin, begin + span.end, part_of(span.part)});
            }
          }
          break;
      }
    } else if (type == CMARK_NODE_HEADING && last > first) {
      // Only an underlined heading spans lines.
      underlined.emplace_back(first, last);
      InlineScanner(markdown.substr(begin, end - begin), begin, spans_).run();
    } else if (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING ||
               std::strcmp(cmark_node_get_type_string(node), "table") == 0) {
      InlineScanner(markdown.substr(begin, end - begin), begin, spans_).run();
    }
  }
  cmark_iter_free(iter);

  // The renderer ends an underlined heading on the line that closed it, the one after the
  // underline, unless the underline is the run's last line and nothing starts there.
  std::sort(starts.begin(), starts.end());
  const int run_end = cmark_node_get_end_line(root) + line_offset;
  auto is_underline_shaped = [&](int line) {
    std::string_view text = markdown.substr(line_begin(line), line_end(line) - line_begin(line));
    const std::size_t from = text.find_first_not_of(" \t>");
    if (from == std::string_view::npos || (text[from] != '=' && text[from] != '-')) return false;
    text.remove_prefix(from);
    const std::size_t to = text.find_first_not_of(text[0]);
    return to == std::string_view::npos ||
           text.find_first_not_of(" \t\r\n", to) == std::string_view::npos;
  };
  for (const auto& [first, last] : underlined) {
    const bool at_end = last == run_end && is_underline_shaped(last) &&
                        !std::binary_search(starts.begin(), starts.end(), last);
    underlines_.emplace_back(static_cast<std::size_t>((at_end ? last : last - 1) - 1),
                             static_cast<std::size_t>(std::max(first, 1) - 1));
  }
}

std::vector<TextSpan>::const_iterator ProseMap::first_after(std::size_t offset) const {
  return std::upper_bound(spans_.begin(), spans_.end(), offset,
                          [](std::size_t at, const TextSpan& span) { return at < span.end; });
}

bool ProseMap::is_prose(std::size_t begin, std::size_t end) const {
  if (end <= begin) return true;
  auto it = first_after(begin);
  return it == spans_.end() || it->begin >= end;
}

bool ProseMap::is_prose_or_whole_tags(std::size_t begin, std::size_t end) const {
  for (auto it = first_after(begin); it != spans_.end() && it->begin < end; ++it) {
    if (it->part == TextPart::Tag) continue;
    if (it->part != TextPart::Value) return false;
    // The value's tag is edited as a whole only when the bytes around the value are in too.
    if (it->begin <= begin || it->end >= end) return false;
  }
  return true;
}

std::string ProseMap::view(std::string_view markdown, bool tags_visible) const {
  std::string out(markdown);
  for (const TextSpan& span : spans_) {
    if (tags_visible && span.part == TextPart::Tag) continue;
    for (std::size_t i = span.begin; i < span.end && i < out.size(); ++i) {
      if (out[i] != '\n' && out[i] != '\r') out[i] = html::kHidden;
    }
  }
  return out;
}

std::size_t ProseMap::line_of(std::size_t offset) const {
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  return static_cast<std::size_t>(it - line_starts_.begin()) - 1;
}

LineKind ProseMap::line_kind(std::size_t offset) const { return lines_[line_of(offset)]; }

bool ProseMap::is_setext_underline(std::size_t offset) const {
  const std::size_t line = line_of(offset);
  const auto it = std::lower_bound(underlines_.begin(), underlines_.end(),
                                   std::pair<std::size_t, std::size_t>(line, 0));
  return it != underlines_.end() && it->first == line;
}

bool ProseMap::in_underlined_heading(std::size_t offset) const {
  const std::size_t line = line_of(offset);
  // Headings do not overlap: only the first underline below the line can be its heading's.
  const auto it = std::upper_bound(
      underlines_.begin(), underlines_.end(), line,
      [](std::size_t at, const std::pair<std::size_t, std::size_t>& u) { return at < u.first; });
  return it != underlines_.end() && it->second <= line;
}

}  // namespace platform::markdown
