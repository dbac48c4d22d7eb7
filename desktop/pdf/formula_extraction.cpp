#include "pdf/formula_extraction.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "pdf/formula_hash.h"
#include "pdf/hidden_code.h"
#include "pdf/patterns.h"
#include "pdf/text_helpers.h"
#include "platform/log/log.h"
#include "platform/markdown/prose.h"
#include "platform/regex/regex.h"
#include "platform/runtime/let_go.h"
#include "platform/unicode/unicode.h"

namespace tomeweave::pdf::pdf {
namespace {

using platform::regex::Regex;

constexpr std::string_view kDisplayPattern = R"((?s)\$\$(.*?)\$\$)";
constexpr std::string_view kInlinePattern = R"(\$([^\$\n]+?)\$)";
constexpr std::string_view kWholeLinePattern = R"((?m)^\s*\$([^\$\n]+?)\$\s*(?:\(\d+\))?\s*$)";
constexpr std::string_view kBlockMark = "__FORMULA_BLOCK_";
constexpr std::string_view kInlineMark = "__FORMULA_INLINE_";

struct Pair {
  std::string_view whole;
  std::string_view formula;  // trimmed, not yet decoded
};

// A match found with the code hidden, and its formula as the pattern's group took it: both read
// as written only once the code is back, and the formula is trimmed then.
struct Found {
  std::string_view whole;
  std::string_view group;
};

std::vector<Found> found(const Regex& regex, std::string_view scan, const Regex::Accept& prose) {
  std::vector<Found> out;
  regex.each_match(
      scan,
      [&](const platform::regex::Match& match) {
        out.push_back({match.text(), match.str(1)});
        return true;
      },
      prose);
  return out;
}

// The formulas of what was found that are not empty.
std::vector<Pair> pairs(const std::vector<Found>& found) {
  std::vector<Pair> out;
  out.reserve(found.size());
  for (const Found& f : found) {
    std::string_view formula = platform::unicode::trim(f.group);
    if (!formula.empty()) out.push_back({f.whole, formula});
  }
  return out;
}

// Replacing each match text everywhere, one text after the other, as a plain replace-all would,
// but in one pass: a rescan of the whole book per formula is quadratic, and a page controls how
// many formulas it holds. Every match text starts with "$" and placeholders hold none, so a text
// can only occur where the source holds it, and where a text occurs at a given "$" is fixed: an
// inline text runs to the next "$", a display text to the next "$$". A book can hold hundreds of
// thousands of formulas, so each text costs its hash and a view of the source, no more.
class Replacer {
 public:
  // `source` is let go of as the new text is written.
  explicit Replacer(std::string& source) : text_(source), source_(source) {}

  // Queues "replace every occurrence of `whole`, a part of the source, by the placeholder of
  // `hash`", in call order.
  void add(std::string_view whole, std::string_view hash, bool block) {
    if (texts_.contains(whole)) return;  // its first replacement left nothing for this one
    texts_.emplace(whole, order_.size());
    Entry& entry = order_.emplace_back();
    entry.whole = whole;
    std::copy_n(hash.begin(), std::min(hash.size(), entry.hash.size()), entry.hash.begin());
    entry.block = block;
  }

  // Finds where the texts queued are replaced, in prose only: the same text in code stays as
  // written. The map may go once this has returned.
  void settle(const platform::markdown::ProseMap& map) {
    std::vector<std::pair<std::size_t, std::size_t>> occurrences;  // (text, position)
    std::size_t next_double = source_.find("$$");
    for (std::size_t p = source_.find('$'); p != std::string_view::npos;
         p = source_.find('$', p + 1)) {
      std::size_t end = std::string_view::npos;
      if (p + 1 < source_.size() && source_[p + 1] == '$') {
        while (next_double != std::string_view::npos && next_double < p + 2) {
          next_double = source_.find("$$", next_double + 1);
        }
        if (next_double != std::string_view::npos) end = next_double + 2;
      } else {
        std::size_t close = source_.find('$', p + 1);
        if (close != std::string_view::npos) end = close + 1;
      }
      if (end == std::string_view::npos || !map.is_prose(p, end)) continue;
      auto hit = texts_.find(source_.substr(p, end - p));
      if (hit != texts_.end()) occurrences.emplace_back(hit->second, p);
    }
    // Text by text in call order, each one's occurrences left to right.
    std::stable_sort(occurrences.begin(), occurrences.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::size_t free_from = 0;
    for (std::size_t k = 0; k < occurrences.size(); ++k) {
      const auto [t, p] = occurrences[k];
      if (k == 0 || occurrences[k - 1].first != t) free_from = 0;
      const std::size_t length = order_[t].whole.size();
      if (p < free_from) continue;
      auto after = spans_.lower_bound(p + length);
      if (after != spans_.begin() && std::prev(after)->second.first > p) continue;
      spans_.emplace(p, std::make_pair(p + length, t));
      free_from = p + length;
    }
    texts_ = {};
  }

  // The source with every place settle() found replaced by its placeholder; the source is let go
  // of as it is written out and cannot be read again. The new text is longer than the one it is
  // made of, and both whole beside the book's formulas came to well over three times the text.
  std::string write() {
    // Of exactly its size: grown as it is written, a text of a hundred megabytes came to twice
    // that, beside the one it is made from.
    std::size_t size = source_.size();
    for (const auto& [start, span] : spans_) {
      const Entry& entry = order_[span.second];
      size = size - (span.first - start) + (entry.block ? kBlockMark.size() : kInlineMark.size()) +
             entry.hash.size() + 2;
    }
    std::string out;
    out.reserve(size);
    platform::runtime::LetGoAsRead let_go(text_);
    std::size_t at = 0;
    for (const auto& [start, span] : spans_) {
      out.append(source_.substr(at, start - at));
      const Entry& entry = order_[span.second];
      out += entry.block ? kBlockMark : kInlineMark;
      out.append(entry.hash.data(), entry.hash.size());
      out += "__";
      at = span.first;
      let_go.read_before(at);
    }
    out.append(source_.substr(at));
    return out;
  }

 private:
  struct Entry {
    std::string_view whole;
    std::array<char, 64> hash{};  // hexadecimal digits
    bool block = false;
  };
  std::string& text_;
  std::string_view source_;
  std::unordered_map<std::string_view, std::size_t> texts_;
  std::vector<Entry> order_;
  std::map<std::size_t, std::pair<std::size_t, std::size_t>> spans_;  // start -> (end, text)
};

}  // namespace

std::string block_placeholder(std::string_view hash) {
  return fmt::format("__FORMULA_BLOCK_{}__", hash);
}

std::string inline_placeholder(std::string_view hash) {
  return fmt::format("__FORMULA_INLINE_{}__", hash);
}

std::string decode_formula_entities(std::string_view latex) {
  std::string text = text::replace_all_literal(latex, "&lt;", "<");
  text = text::replace_all_literal(text, "&gt;", ">");
  return text::replace_all_literal(text, "&amp;", "&");
}

AppResult<FormulaExtraction> extract_formulas(std::string markdown, Clock::time_point step_start) {
  auto compile = [](std::string_view pattern) -> AppResult<Regex> {
    auto regex = Regex::compile(patterns::unicode_classes(pattern));
    if (!regex) return tl::unexpected(AppError::processing("Regex error: " + regex.error()));
    return std::move(*regex);
  };
  auto display = compile(kDisplayPattern);
  if (!display) return tl::unexpected(display.error());
  auto inline_formula = compile(kInlinePattern);
  if (!inline_formula) return tl::unexpected(inline_formula.error());
  auto whole_line = compile(kWholeLinePattern);
  if (!whole_line) return tl::unexpected(whole_line.error());

  FormulaExtraction result;
  Replacer replacer(markdown);
  const bool debug = platform::log::enabled(platform::log::Level::Debug);
  {
    // The map goes with the scan, before the new text is written.
    const platform::markdown::ProseMap map(markdown);
    const Regex::Accept prose = [&map](const platform::regex::Match& m) {
      return map.is_prose(m.position, m.end());
    };
    std::vector<Found> displays;
    std::vector<Found> inlines;
    std::vector<std::string_view> whole_line_groups;
    {
      // The matches are parts of the text, so the scan can go before the new text is written.
      text::HiddenCode hidden(markdown, map);
      const std::string_view scan = hidden.view();
      displays = found(*display, scan, prose);
      // Without the display formulas (empty ones too), single dollar signs cannot pair with
      // their dollar signs: each becomes white space of its own length, so that places in the
      // scan are places in the text.
      display->each_match(
          scan,
          [&](const platform::regex::Match& match) {
            hidden.blank(match.position, match.end(), ' ');
            return true;
          },
          prose);
      whole_line->each_match(
          scan,
          [&](const platform::regex::Match& match) {
            whole_line_groups.push_back(match.str(1));
            return true;
          },
          prose);
      inlines = found(*inline_formula, scan, prose);
    }
    for (const Pair& pair : pairs(displays)) {
      std::string latex = decode_formula_entities(pair.formula);
      std::string hash = formula_renderer::hash_formula(latex);
      if (debug) {
        platform::log::debug(kLogTarget, "Extracted block formula (hash: {}): {} -> placeholder {}",
                             std::string_view(hash).substr(0, 8), text::cut_bytes(latex, 50),
                             block_placeholder(hash));
      }
      result.formulas.push_back({std::move(latex), true});
      replacer.add(pair.whole, hash, true);
    }
    displays = {};

    std::set<std::string_view> whole_lines;
    for (const std::string_view group : whole_line_groups) {
      whole_lines.insert(platform::unicode::trim(group));
    }
    whole_line_groups = {};
    if (!whole_lines.empty()) {
      platform::log::info(kLogTarget,
                          "Heuristic: detected {} inline formulas that are actually block-level",
                          whole_lines.size());
    }
    for (const Pair& pair : pairs(inlines)) {
      const bool block = whole_lines.contains(pair.formula);
      std::string latex = decode_formula_entities(pair.formula);
      std::string hash = formula_renderer::hash_formula(latex);
      if (debug) {
        platform::log::debug(kLogTarget, "Extracted {} formula (hash: {}): {} -> placeholder {}",
                             block ? "block(heuristic)" : "inline",
                             std::string_view(hash).substr(0, 8), text::cut_bytes(latex, 50),
                             block ? block_placeholder(hash) : inline_placeholder(hash));
      }
      result.formulas.push_back({std::move(latex), block});
      replacer.add(pair.whole, hash, block);
    }
    inlines = {};
    replacer.settle(map);
  }
  result.markdown = replacer.write();
  std::string().swap(markdown);

  const auto blocks = static_cast<std::size_t>(std::count_if(
      result.formulas.begin(), result.formulas.end(), [](const auto& f) { return f.is_block; }));
  platform::log::info(kLogTarget, "Extracted {} formulas ({} block, {} inline)",
                      result.formulas.size(), blocks, result.formulas.size() - blocks);
  log_pdf_timeline(step_start, "Extracted formulas and inserted placeholders");
  return result;
}

}  // namespace tomeweave::pdf::pdf
