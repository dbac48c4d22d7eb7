#include "platform/html/text_forms.h"

#include <cstdint>
#include <cstring>

#include "platform/unicode/unicode.h"

namespace platform::html {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Log escapes: backslash forms for the common controls, "\u{..}" for the others.
void append_log_escaped(std::string& out, std::string_view text, bool quote_marks) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (quote_marks && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (u >= 0x10) out += kHex[u >> 4];
      out += kHex[u & 0x0F];
      out += '}';
    } else {
      out += c;
    }
  }
}

}  // namespace

bool is_xml_char(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

void append_escaped(std::string& out, std::string_view text, EscapeForm form) {
  // Runs of bytes that need nothing are copied whole; only markup characters, controls and
  // (when they matter) bytes beyond ASCII are looked at one by one.
  const std::size_t n = text.size();
  std::size_t run = 0;
  std::size_t i = 0;
  auto flush = [&](std::size_t end) { out.append(text.data() + run, end - run); };
  while (i < n) {
    const auto u = static_cast<unsigned char>(text[i]);
    const char* entity = nullptr;
    switch (u) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        if (form.attribute) entity = "&quot;";
        break;
      default:
        break;
    }
    if (entity != nullptr) {
      flush(i);
      out += entity;
      run = ++i;
      continue;
    }
    if (u >= 0x20 && u < 0x80) {
      ++i;
      continue;
    }
    if (u < 0x20) {
      if (form.whitespace_references && (u == '\t' || u == '\n' || u == '\r')) {
        flush(i);
        out += u == '\t' ? "&#9;" : u == '\n' ? "&#10;" : "&#13;";
        run = ++i;
      } else if (form.xml_chars_only && u != '\t' && u != '\n' && u != '\r') {
        flush(i);
        run = ++i;
      } else {
        ++i;
      }
      continue;
    }
    if (!form.xml_chars_only && !form.nbsp_entity) {
      ++i;
      continue;
    }
    std::size_t next = i;
    char32_t c = 0;
    platform::unicode::next_scalar(text, next, c);
    const bool malformed = c == platform::unicode::kReplacementCharacter && next == i + 1;
    if (form.nbsp_entity && c == 0xA0) {
      flush(i);
      out += "&nbsp;";
      run = next;
    } else if (form.xml_chars_only && (malformed || !is_xml_char(c))) {
      flush(i);
      if (malformed) platform::unicode::append_utf8(out, c);
      run = next;
    }
    i = next;
  }
  flush(n);
}

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, {});
  return out;
}

std::string escape_attribute(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_escaped(out, value, {.attribute = true});
  return out;
}

std::string drop_non_xml_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_xml_chars(out, text);
  return out;
}

// No room is set aside here: a caller adding text after text grows its string as appending does,
// never a little at a time.
void append_xml_chars(std::string& out, std::string_view text) {
  std::size_t run = 0;
  std::size_t i = 0;
  // Eight bytes of printable ASCII at a time, which is nearly all of a page's markup.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (i < text.size()) {
    while (i + 8 <= text.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, text.data() + i, 8);
      // No byte of 0x80 or more, and none below 0x20 (exact once no high bit is set).
      if ((w & kHighBits) != 0 || ((w - kOnes * 0x20) & ~w & kHighBits) != 0) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x20 && u < 0x80) {
      ++i;
      continue;
    }
    if (u < 0x20) {
      if (u != '\t' && u != '\n' && u != '\r') {
        out.append(text.data() + run, i - run);
        run = i + 1;
      }
      ++i;
      continue;
    }
    std::size_t next = i;
    char32_t c = 0;
    platform::unicode::next_scalar(text, next, c);
    const bool malformed = c == platform::unicode::kReplacementCharacter && next == i + 1;
    if (malformed || !is_xml_char(c)) {
      out.append(text.data() + run, i - run);
      if (malformed) platform::unicode::append_utf8(out, c);
      run = next;
    }
    i = next;
  }
  out.append(text.data() + run, text.size() - run);
}

void append_collapsed_space(std::string& out, std::string_view text) {
  bool space = false;
  for (char c : text) {
    if (is_html_space(c)) {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  if (space) out += ' ';
}

bool is_scripted_url(std::string_view value) {
  std::size_t begin = 0;
  std::size_t end = value.size();
  while (begin < end && static_cast<unsigned char>(value[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(value[end - 1]) <= 0x20) --end;
  std::string head;
  for (std::size_t i = begin; i < end && head.size() < 24; ++i) {
    const char c = value[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    head += lower(c);
  }
  if (head.starts_with("javascript:") || head.starts_with("vbscript:")) return true;
  if (!head.starts_with("data:")) return false;
  std::string_view type = std::string_view(head).substr(5);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\f')) type.remove_prefix(1);
  return type.starts_with("text/html");
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  append_log_escaped(out, text, true);
  out += '"';
  return out;
}

std::string quoted(const std::filesystem::path& path) {
  return html::quoted(std::string_view(path.native()));
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += html::quoted(std::string_view(items[i]));
  }
  out += ']';
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_log_escaped(out, text, false);
  return out;
}

}  // namespace platform::html
