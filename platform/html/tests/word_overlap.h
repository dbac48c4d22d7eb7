#pragma once
// Word-level overlap of an extracted text with the expected one, as the extractor's tests and
// its evaluation on documentation pages measure it: both texts as multisets of words.

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::html::word_overlap {

// Words of ASCII letters and digits and of any non-ASCII character but the Unicode spaces,
// which the extractor's text turns into plain spaces.
inline std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  const auto flush = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto at = [&](std::size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    const char ch = text[i];
    if (c == 0xC2 && at(1) == 0xA0) {
      flush();
      ++i;
      continue;
    }
    if ((c == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8B || at(2) == 0xAF)) ||
        (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80)) {
      flush();
      i += 2;
      continue;
    }
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c >= 0x80) {
      word.push_back(ch);
    } else if (c >= 'A' && c <= 'Z') {
      word.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

struct Score {
  double precision = 0, recall = 0, f1 = 0;
};

inline Score score(const std::vector<std::string>& got, const std::vector<std::string>& truth) {
  std::map<std::string_view, long> g, t;
  for (const auto& w : got) ++g[w];
  for (const auto& w : truth) ++t[w];
  double common = 0;
  for (const auto& [w, n] : g) {
    if (auto it = t.find(w); it != t.end()) common += static_cast<double>(std::min(n, it->second));
  }
  Score s;
  s.precision = got.empty() ? 0 : common / static_cast<double>(got.size());
  s.recall = truth.empty() ? 0 : common / static_cast<double>(truth.size());
  s.f1 = s.precision + s.recall == 0 ? 0 : 2 * s.precision * s.recall / (s.precision + s.recall);
  return s;
}

inline Score score(std::string_view got, std::string_view expected) {
  return score(words(got), words(expected));
}

}  // namespace platform::html::word_overlap
