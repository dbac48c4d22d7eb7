// Markup from outside (pages, tabs, OCR text with raw HTML) must not carry active content into a
// book: readers that run scripts would run the page's. Tags are scanned as text, the way the
// rest of the library edits HTML; tags that need no change are copied byte for byte.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "quirewright/epub_generator.h"

namespace quirewright::epub_generator {
namespace {

constexpr std::array<std::string_view, 4> kDroppedElements = {"script", "iframe", "object",
                                                              "embed"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == ':' || c == '_' || c == '.';
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

struct Attribute {
  std::size_t begin;  // offset of the leading white space
  std::size_t end;
  std::string name;
  std::string value;
};

struct Tag {
  std::size_t end = 0;  // one past ">"
  bool closing = false;
  bool self_closing = false;
  std::string name;
  std::vector<Attribute> attributes;
};

// Parses the tag starting at text[pos] == '<'; nullopt when it is not a tag.
std::optional<Tag> parse_tag(std::string_view text, std::size_t pos) {
  Tag tag;
  std::size_t i = pos + 1;
  if (i < text.size() && text[i] == '/') {
    tag.closing = true;
    ++i;
  }
  std::size_t name_start = i;
  if (i >= text.size() ||
      !((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z'))) {
    return std::nullopt;
  }
  while (i < text.size() && is_name_char(text[i])) ++i;
  tag.name = lowered(text.substr(name_start, i - name_start));
  for (;;) {
    std::size_t attr_begin = i;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    if (text[i] == '/') {
      ++i;
      if (i < text.size() && text[i] == '>') {
        tag.self_closing = true;
        tag.end = i + 1;
        return tag;
      }
      continue;
    }
    std::size_t n_start = i;
    while (i < text.size() && !is_space(text[i]) && text[i] != '>' && text[i] != '=' &&
           !(text[i] == '/' && i + 1 < text.size() && text[i + 1] == '>')) {
      ++i;
    }
    if (i == n_start) ++i;  // a stray '=' or quote: skip it as part of no attribute
    Attribute attribute{attr_begin, i, lowered(text.substr(n_start, i - n_start)), ""};
    std::size_t j = i;
    while (j < text.size() && is_space(text[j])) ++j;
    if (j < text.size() && text[j] == '=') {
      ++j;
      while (j < text.size() && is_space(text[j])) ++j;
      if (j >= text.size()) return std::nullopt;
      if (text[j] == '"' || text[j] == '\'') {
        std::size_t close = text.find(text[j], j + 1);
        if (close == std::string_view::npos) return std::nullopt;
        attribute.value = std::string(text.substr(j + 1, close - j - 1));
        j = close + 1;
      } else {
        std::size_t v_start = j;
        while (j < text.size() && !is_space(text[j]) && text[j] != '>') ++j;
        attribute.value = std::string(text.substr(v_start, j - v_start));
      }
      i = j;
    }
    attribute.end = i;
    tag.attributes.push_back(std::move(attribute));
  }
}

// Decodes the character references a URL scheme could hide behind ("&#106;avascript:").
std::string decoded_scheme_text(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size() && out.size() < 32; ++i) {
    char c = value[i];
    if (c == '&') {
      std::size_t semi = value.find(';', i);
      if (semi != std::string_view::npos && semi - i <= 10) {
        std::string_view ref = value.substr(i + 1, semi - i - 1);
        if (!ref.empty() && ref[0] == '#') {
          bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
          unsigned long code = 0;
          try {
            code = std::stoul(std::string(ref.substr(hex ? 2 : 1)), nullptr, hex ? 16 : 10);
          } catch (...) {
            code = 0;
          }
          if (code > 0 && code < 128) out.push_back(static_cast<char>(code));
          i = semi;
          continue;
        }
        if (lowered(ref) == "colon") {
          out.push_back(':');
          i = semi;
          continue;
        }
        if (lowered(ref) == "tab" || lowered(ref) == "newline") {
          i = semi;
          continue;
        }
      }
    }
    // Browsers ignore control characters and white space inside a scheme.
    if (static_cast<unsigned char>(c) <= 0x20) continue;
    out.push_back(lower(c));
  }
  return out;
}

bool is_dangerous(const Attribute& attribute) {
  if (attribute.name.size() > 2 && attribute.name.compare(0, 2, "on") == 0) return true;
  std::string scheme = decoded_scheme_text(attribute.value);
  return scheme.rfind("javascript:", 0) == 0 || scheme.rfind("vbscript:", 0) == 0;
}

bool is_dropped_element(std::string_view name) {
  return std::find(kDroppedElements.begin(), kDroppedElements.end(), name) !=
         kDroppedElements.end();
}

// Offset one past the closing tag of `name` at or after `from`, or npos.
std::size_t end_of_element(std::string_view text, std::size_t from, std::string_view name) {
  for (std::size_t at = text.find("</", from); at != std::string_view::npos;
       at = text.find("</", at + 2)) {
    std::size_t after = at + 2 + name.size();
    if (after > text.size()) return std::string_view::npos;
    if (lowered(text.substr(at + 2, name.size())) != name) continue;
    if (after < text.size() && is_name_char(text[after])) continue;
    std::size_t close = text.find('>', after);
    return close == std::string_view::npos ? std::string_view::npos : close + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string strip_active_content(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t copied = 0;
  std::size_t pos = html.find('<');
  while (pos != std::string_view::npos) {
    if (html.compare(pos, 4, "<!--") == 0) {
      std::size_t end = html.find("-->", pos + 4);
      if (end == std::string_view::npos) break;
      pos = html.find('<', end + 3);
      continue;
    }
    std::optional<Tag> tag = parse_tag(html, pos);
    if (!tag) {
      pos = html.find('<', pos + 1);
      continue;
    }
    if (is_dropped_element(tag->name)) {
      out.append(html.substr(copied, pos - copied));
      std::size_t end = tag->end;
      if (!tag->closing && !tag->self_closing && tag->name != "embed") {
        std::size_t element_end = end_of_element(html, tag->end, tag->name);
        // A script without its end tag swallows the rest of the page in a browser too.
        end = element_end != std::string_view::npos
                  ? element_end
                  : (tag->name == "script" ? html.size() : tag->end);
      }
      copied = end;
      pos = html.find('<', end);
      continue;
    }
    bool changed = std::any_of(tag->attributes.begin(), tag->attributes.end(), is_dangerous);
    if (changed) {
      out.append(html.substr(copied, pos - copied));
      std::size_t at = pos;
      for (const Attribute& attribute : tag->attributes) {
        if (!is_dangerous(attribute)) continue;
        out.append(html.substr(at, attribute.begin - at));
        at = attribute.end;
      }
      out.append(html.substr(at, tag->end - at));
      copied = tag->end;
    }
    pos = html.find('<', tag->end);
  }
  out.append(html.substr(copied));
  return out;
}

}  // namespace quirewright::epub_generator
