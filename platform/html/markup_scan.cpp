#include "platform/html/markup_scan.h"

#include <algorithm>
#include <array>

namespace platform::html {
namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Elements whose content the tokenizer reads as text up to their own end tag.
constexpr std::array<std::string_view, 10> kRawElements = {
    "script",   "style",    "xmp",      "iframe", "noembed",
    "noframes", "noscript", "textarea", "title",  "plaintext"};

class Scanner {
 public:
  explicit Scanner(std::string_view html) : html_(html) {}

  std::vector<MarkupSpan> run() {
    // Text and a tag for every "<", room enough for most markup in one go instead of a list
    // grown a dozen times over a page. The "<"s are found the way the scan below finds them, a
    // search from one to the next, rather than by looking at every byte of the page once more.
    std::size_t tags = 0;
    for (std::size_t lt = html_.find('<'); lt != std::string_view::npos;
         lt = html_.find('<', lt + 1)) {
      ++tags;
    }
    spans_.reserve(2 * tags + 1);
    std::size_t i = 0;
    std::size_t text_from = 0;
    while (i < html_.size()) {
      const std::size_t lt = html_.find('<', i);
      if (lt == std::string_view::npos) break;
      const std::size_t end = markup_at(lt, text_from);
      i = end > lt ? end : lt + 1;
      if (end > lt) text_from = end;
    }
    add(text_from, html_.size(), MarkupPart::Text);
    return std::move(spans_);
  }

 private:
  void add(std::size_t begin, std::size_t end, MarkupPart part) {
    if (end <= begin) return;
    if (!spans_.empty() && spans_.back().part == part && spans_.back().end == begin) {
      spans_.back().end = end;
      return;
    }
    spans_.push_back({begin, end, part});
  }

  std::size_t find_or_end(std::string_view what, std::size_t from) const {
    const std::size_t at = html_.find(what, from);
    return at == std::string_view::npos ? html_.size() : at;
  }

  bool at(std::size_t i, std::string_view what) const {
    return html_.substr(i, what.size()) == what;
  }

  // The markup starting at `lt`, if any: its spans are added (after the text before it) and its
  // end returned; `lt` itself when it starts no markup.
  std::size_t markup_at(std::size_t lt, std::size_t text_from) {
    const std::size_t n = html_.size();
    const char next = lt + 1 < n ? html_[lt + 1] : '\0';
    if (at(lt, "<!--")) {
      std::size_t end = 0;
      if (at(lt + 4, ">")) {
        end = lt + 5;
      } else if (at(lt + 4, "->")) {
        end = lt + 6;
      } else {
        const std::size_t close = find_or_end("-->", lt + 4);
        const std::size_t bang = find_or_end("--!>", lt + 4);
        end = close <= bang ? std::min(n, close + 3) : std::min(n, bang + 4);
      }
      add(text_from, lt, MarkupPart::Text);
      add(lt, end, MarkupPart::Comment);
      return end;
    }
    const bool end_tag = next == '/';
    if (next == '!' || next == '?' || (end_tag && lt + 2 < n && !is_letter(html_[lt + 2]))) {
      const std::size_t gt = find_or_end(">", lt + 1);
      const std::size_t end = std::min(n, gt + 1);
      add(text_from, lt, MarkupPart::Text);
      add(lt, end, MarkupPart::Comment);
      return end;
    }
    const std::size_t name_at = end_tag ? lt + 2 : lt + 1;
    if (name_at >= n || !is_letter(html_[name_at])) return lt;
    add(text_from, lt, MarkupPart::Text);
    std::size_t i = name_at;
    while (i < n && !is_space(html_[i]) && html_[i] != '/' && html_[i] != '>') ++i;
    std::string name;
    for (std::size_t k = name_at; k < i && name.size() < 16; ++k) name += lower(html_[k]);
    std::size_t tag_from = lt;
    bool closed = false;
    while (i < n) {
      const char c = html_[i];
      if (c == '>') {
        ++i;
        closed = true;
        break;
      }
      if (is_space(c) || c == '/') {
        ++i;
        continue;
      }
      // An attribute name, then perhaps "=" and a value.
      ++i;  // a first "=" belongs to the name
      while (i < n && !is_space(html_[i]) && html_[i] != '/' && html_[i] != '>' &&
             html_[i] != '=') {
        ++i;
      }
      std::size_t j = i;
      while (j < n && is_space(html_[j])) ++j;
      if (j >= n || html_[j] != '=') continue;
      ++j;
      while (j < n && is_space(html_[j])) ++j;
      if (j >= n) {
        i = j;
        break;
      }
      std::size_t value_from = j;
      std::size_t value_to = j;
      if (html_[j] == '"' || html_[j] == '\'') {
        value_from = j + 1;
        value_to = find_or_end(std::string_view(&html_[j], 1), value_from);
        i = std::min(n, value_to + 1);
      } else {
        while (value_to < n && !is_space(html_[value_to]) && html_[value_to] != '>') ++value_to;
        i = value_to;
      }
      add(tag_from, value_from, MarkupPart::Tag);
      add(value_from, value_to, MarkupPart::Value);
      tag_from = value_to;
    }
    add(tag_from, i, MarkupPart::Tag);
    if (!closed || end_tag) return i;
    for (std::string_view raw : kRawElements) {
      if (name != raw) continue;
      const std::size_t content_end = raw == "plaintext" ? n : end_of_raw(raw, i);
      add(i, content_end, MarkupPart::Raw);
      return content_end;
    }
    return i;
  }

  // Where the raw content that starts at `from` ends: at "</name" followed by white space, "/"
  // or ">", matched without regard to case.
  std::size_t end_of_raw(std::string_view name, std::size_t from) const {
    const std::size_t n = html_.size();
    for (std::size_t at = html_.find("</", from); at != std::string_view::npos;
         at = html_.find("</", at + 2)) {
      std::size_t k = 0;
      while (k < name.size() && at + 2 + k < n && lower(html_[at + 2 + k]) == name[k]) ++k;
      if (k < name.size()) continue;
      const std::size_t after = at + 2 + k;
      if (after >= n || is_space(html_[after]) || html_[after] == '/' || html_[after] == '>') {
        return at;
      }
    }
    return n;
  }

  std::string_view html_;
  std::vector<MarkupSpan> spans_;
};

}  // namespace

std::vector<MarkupSpan> scan_markup(std::string_view html) { return Scanner(html).run(); }

MarkupPart part_at(const std::vector<MarkupSpan>& spans, std::size_t offset) {
  auto it = std::upper_bound(spans.begin(), spans.end(), offset,
                             [](std::size_t at, const MarkupSpan& span) { return at < span.end; });
  return it == spans.end() || it->begin > offset ? MarkupPart::Text : it->part;
}

std::string markup_view(std::string_view html, const std::vector<MarkupSpan>& spans,
                        bool text_visible, bool values_visible) {
  std::string view(html);
  for (const MarkupSpan& span : spans) {
    if (span.part == MarkupPart::Tag || (text_visible && span.part == MarkupPart::Text) ||
        (values_visible && span.part == MarkupPart::Value)) {
      continue;
    }
    for (std::size_t i = span.begin; i < span.end; ++i) view[i] = kHidden;
  }
  return view;
}

std::string markup_view(std::string_view html, bool text_visible, bool values_visible) {
  return markup_view(html, scan_markup(html), text_visible, values_visible);
}

}  // namespace platform::html
