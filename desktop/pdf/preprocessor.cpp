#include "pdf/preprocessor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "pdf/patterns.h"
#include "pdf/text_helpers.h"
#include "platform/log/log.h"
#include "platform/unicode/unicode.h"

namespace tomeweave::pdf::preprocessor {
namespace {

namespace unicode = platform::unicode;
using platform::regex::Regex;

constexpr std::size_t kWindow = 5;

constexpr std::string_view kSuperscriptPattern =
    R"(\$\s*(?:\\?\{\s*\\?\}\s*)?\^\s*(?:\{(?P<num>\d+)\}|(?P<num_unboxed>\d+))\s*\$)";

bool is_candidate(std::string_view trimmed) {
  return trimmed.size() >= 2 && !trimmed.starts_with('#');
}

struct RepeatedLines {
  std::set<std::string, std::less<>> headers;
  std::set<std::string, std::less<>> footers;
};

RepeatedLines find_repeated_lines(const std::vector<MistralPage>& pages) {
  std::map<std::string, std::size_t, std::less<>> header_counts;
  std::map<std::string, std::size_t, std::less<>> footer_counts;
  for (const MistralPage& page : pages) {
    std::vector<std::string_view> lines = text::split_lines(page.markdown);
    const std::size_t n = std::min(kWindow, lines.size());
    auto count = [](auto begin, auto end, auto& counts) {
      std::set<std::string_view> seen;
      for (auto it = begin; it != end; ++it) {
        std::string_view trimmed = unicode::trim(*it);
        if (is_candidate(trimmed) && seen.insert(trimmed).second) ++counts[std::string(trimmed)];
      }
    };
    count(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(n), header_counts);
    count(lines.end() - static_cast<std::ptrdiff_t>(n), lines.end(), footer_counts);
  }
  const auto threshold =
      static_cast<std::size_t>(std::ceil(static_cast<double>(pages.size()) * 0.5));
  RepeatedLines repeated;
  for (const auto& [line, n] : header_counts) {
    if (n >= threshold) repeated.headers.insert(line);
  }
  for (const auto& [line, n] : footer_counts) {
    if (n >= threshold) repeated.footers.insert(line);
  }
  return repeated;
}

std::string remove_repeated_lines(std::string_view markdown, const RepeatedLines& repeated) {
  std::vector<std::string_view> lines = text::split_lines(markdown);
  const std::size_t footer_start = lines.size() > kWindow ? lines.size() - kWindow : 0;
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view trimmed = unicode::trim(lines[i]);
    if (i < kWindow && repeated.headers.contains(trimmed)) continue;
    if (i >= footer_start && repeated.footers.contains(trimmed)) continue;
    if (!first) out += '\n';
    out += lines[i];
    first = false;
  }
  return std::string(unicode::trim(out));
}

bool is_definition_line(std::string_view line) {
  std::string_view t = unicode::trim(line);
  if (t.empty()) return false;
  if (t.starts_with("[^") && t.find("]:") != std::string_view::npos) return true;
  return t.starts_with(':') || (t[0] >= '0' && t[0] <= '9');
}

bool is_rule(std::string_view trimmed) {
  if (trimmed.size() < 3) return false;
  for (char c : {'-', '*', '_'}) {
    if (std::all_of(trimmed.begin(), trimmed.end(), [c](char x) { return x == c; })) return true;
  }
  return false;
}

// The patterns are constants: one that does not compile is a programming error.
Regex compile_or_stop(std::string_view pattern, const char* what) {
  auto compiled = Regex::compile(patterns::unicode_classes(pattern));
  if (!compiled) {
    std::fprintf(stderr, "%s: %s\n", what, compiled.error().c_str());
    std::abort();
  }
  return std::move(*compiled);
}

}  // namespace

InlineFootnoteMarkerPreprocessor::InlineFootnoteMarkerPreprocessor(Regex superscript)
    : superscript_(std::move(superscript)) {}

MistralPage InlineFootnoteMarkerPreprocessor::process(const MistralPage& page) const {
  MistralPage out = page;
  const std::size_t boxed = *superscript_.group_index("num");
  const std::size_t unboxed = *superscript_.group_index("num_unboxed");
  out.markdown = superscript_.replace_all(
      page.markdown, [&](const platform::regex::Match& match) -> std::string {
        std::string_view digits =
            match.groups[boxed].has_value() ? match.str(boxed) : match.str(unboxed);
        if (digits.empty()) return std::string(match.text());
        return fmt::format("<sup>{}</sup>", digits);
      });
  return out;
}

MistralPage FootnotePreprocessor::process(const MistralPage& page) const {
  std::vector<std::string_view> lines = text::split_lines(page.markdown);
  std::optional<std::size_t> block_start;
  for (std::size_t i = 0; i < lines.size() && !block_start; ++i) {
    std::string_view lead = unicode::trim_start(lines[i]);
    if (lead.size() < 2 || !lead.starts_with("[^")) continue;
    for (std::size_t j = i; j < std::min(lines.size(), i + kWindow); ++j) {
      if (is_definition_line(lines[j])) {
        block_start = i;
        break;
      }
    }
  }
  std::string kept;
  if (block_start) {
    std::size_t cut = *block_start;
    while (cut > 0) {
      std::string_view above = unicode::trim(lines[cut - 1]);
      if (!above.empty() && !is_rule(above)) break;
      --cut;
    }
    for (std::size_t i = 0; i < cut; ++i) {
      if (i > 0) kept += '\n';
      kept += lines[i];
    }
    kept.resize(unicode::trim_end(kept).size());
  } else {
    kept = page.markdown;
  }
  MistralPage out = page;
  out.markdown = remove_inline_markers(kept);
  return out;
}

std::string FootnotePreprocessor::remove_inline_markers(std::string_view text) {
  static const Regex superscript =
      compile_or_stop(R"(<sup>(\d+)</sup>)", "valid inline footnote regex");
  static const Regex marker = compile_or_stop(R"(\[\^(\d+)\])", "valid inline marker regex");
  std::string out = superscript.replace_all(text, std::string_view());
  out = marker.replace_all(out, std::string_view());
  return std::string(unicode::trim(out));
}

std::vector<MistralPage> preprocess_ocr_pages(std::vector<MistralPage> pages) {
  std::vector<MistralPage> stage = std::move(pages);
  if (stage.size() >= 3) {
    RepeatedLines repeated = find_repeated_lines(stage);
    if (!repeated.headers.empty() || !repeated.footers.empty()) {
      platform::log::info(kLogTarget, "Detected {} header line(s) and {} footer line(s) to remove",
                          repeated.headers.size(), repeated.footers.size());
      for (MistralPage& page : stage)
        page.markdown = remove_repeated_lines(page.markdown, repeated);
    }
  }
  std::vector<std::unique_ptr<PagePreprocessor>> chain;
  chain.push_back(std::make_unique<InlineFootnoteMarkerPreprocessor>(
      compile_or_stop(kSuperscriptPattern, "valid superscript regex")));
  chain.push_back(std::make_unique<FootnotePreprocessor>());
  for (MistralPage& page : stage) {
    for (const auto& step : chain) page = step->process(page);
  }
  return stage;
}

}  // namespace tomeweave::pdf::preprocessor
