#pragma once
// OCR text is full of non-ASCII white space and digits, and RE2's \s and \d are ASCII only.

#include <string>
#include <string_view>

#include "platform/regex/regex.h"

namespace tomeweave::pdf::patterns {

// The pattern with \s and \d (outside character classes) spelled out as their Unicode classes.
inline std::string unicode_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() * 2);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[++i];
      if (!in_class && next == 's') {
        out += platform::regex::kWhiteSpace;
      } else if (!in_class && next == 'd') {
        out += platform::regex::kDigit;
      } else {
        out += c;
        out += next;
      }
      continue;
    }
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    out += c;
  }
  return out;
}

// The text as a pattern that matches exactly it: every ASCII character other than a letter, a
// digit or "_" is escaped.
inline std::string quote_meta(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        c == '_') {
      out += c;
    } else if (c == '\0') {
      out += "\\x00";
    } else {
      out += '\\';
      out += c;
    }
  }
  return out;
}

inline platform::regex::Regex unicode_regex(std::string_view pattern) {
  return platform::regex::Regex::fixed(unicode_classes(pattern));
}

}  // namespace tomeweave::pdf::patterns
