#include "utils.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/html/dom.h"
#include "platform/html/markup_scan.h"
#include "platform/html/text_forms.h"
#include "platform/regex/regex.h"
#include "platform/unicode/unicode.h"
#include "platform/url/url.h"

namespace quirewright::utils {

namespace {

using platform::html::is_html_space;
using platform::regex::Match;
using platform::regex::Regex;

// Patterns are written with "\s" standing for Unicode white space; RE2's own \s is ASCII only.
std::string unicode_spaces(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      out += platform::regex::kWhiteSpace;
      ++i;
    } else if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      out += pattern.substr(i, 2);
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

struct CleanupPatterns {
  Regex main_open = Regex::fixed("<main[^>]*>");
  Regex main_close = Regex::fixed("</main>");
  Regex page_id = Regex::fixed(unicode_spaces(R"(\s*id\s*=\s*["']readability-page-1["'])"));
  Regex srcset = Regex::fixed(unicode_spaces(R"(\s*srcset\s*=\s*["'][^"']*["'])"));
  // "name" must start a word: either right after the white space that follows "a", or after
  // a character that is not a (Unicode) word character, so "data-name" counts too.
  Regex empty_anchor = Regex::fixed(unicode_spaces(
      R"(<a\s(?:[^>]*[^>\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}])?name\s*=\s*["'][^"']*["'][^>]*>\s*</a>)"));
  Regex img_src = Regex::fixed(R"((<img[^>]+src=["'])([^"']+)(["'][^>]*>))");
  Regex heading_open = Regex::fixed(R"(<h(\p{Nd})([^>]*)>)");
  Regex heading_close = Regex::fixed(R"(</h(\p{Nd})>)");
};

const CleanupPatterns& patterns() {
  static const CleanupPatterns kPatterns;
  return kPatterns;
}

std::string replace_amp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 5) == "&amp;") {
      out += '&';
      i += 4;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Only an ASCII digit reads as a level; any other decimal digit leaves the tag alone.
std::optional<int> level_of(std::string_view digit) {
  if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return digit[0] - '0';
  return std::nullopt;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One pass of `pattern` over the markup of `html`: a match may not use attribute values,
// comments or the raw content of script, style, textarea and the like (a code sample's
// "<main>" stays), and with `in_text` false not character data either (an attribute pass leaves
// prose that shows "srcset=..." alone). A value the match takes whole goes with it.
std::string replace_in_markup(std::string_view html, const Regex& pattern, std::string_view needle,
                              bool in_text,
                              const std::function<std::string(const Match&)>& replacer) {
  if (html.find(needle) == std::string_view::npos) return std::string(html);
  return pattern.replace_all_in_view(html, platform::html::markup_view(html, in_text), replacer);
}

std::string remove_in_markup(std::string_view html, const Regex& pattern, std::string_view needle,
                             bool in_text) {
  return replace_in_markup(html, pattern, needle, in_text,
                           [](const Match&) { return std::string(); });
}

// Removes the attributes `pattern` matches from tags: the values are seen, since the pattern
// asks for one, but a match must begin and end outside them, so that an attribute written
// inside another's value ("alt=' srcset=x'") stays that value's text.
std::string remove_attribute(std::string_view html, const Regex& pattern, std::string_view needle) {
  if (html.find(needle) == std::string_view::npos) return std::string(html);
  const std::vector<platform::html::MarkupSpan> spans = platform::html::scan_markup(html);
  const std::string view = platform::html::markup_view(html, spans, false, true);
  const Regex::Accept outside_values = [&spans](const Match& m) {
    return platform::html::part_at(spans, m.position) != platform::html::MarkupPart::Value &&
           (m.end() == 0 ||
            platform::html::part_at(spans, m.end() - 1) != platform::html::MarkupPart::Value);
  };
  return pattern.replace_all_in_view(html, view, outside_values,
                                     [](const Match&) { return std::string(); });
}

// Whether an href value, as written, is one the joining below leaves alone: empty, a fragment,
// or already absolute. A value with a character reference, or starting with anything but a
// letter or "#", is not judged here.
bool stays_as_written(std::string_view value) {
  if (value.empty()) return true;
  if (value.find('&') != std::string_view::npos) return false;
  if (value.front() == '#') return true;
  if (!is_ascii_letter(value.front())) return false;
  const std::size_t colon = value.find(':');
  return colon != std::string_view::npos && value.find_first_of("/?#") > colon;
}

// Whether the markup may hold a link that joining would change, judged on its text without
// parsing it: every attribute named href has those four letters in the text, followed by its
// value. Text that merely looks like one ("href=/x" in prose) only costs the parse it would
// have cost anyway.
bool may_hold_relative_links(std::string_view html) {
  const std::size_t n = html.size();
  for (std::size_t at = 0; at + 4 <= n; ++at) {
    if ((html[at] | 0x20) != 'h' || (html[at + 1] | 0x20) != 'r' || (html[at + 2] | 0x20) != 'e' ||
        (html[at + 3] | 0x20) != 'f') {
      continue;
    }
    std::size_t i = at + 4;
    while (i < n && is_html_space(html[i])) ++i;
    if (i >= n || html[i] != '=') continue;
    ++i;
    while (i < n && is_html_space(html[i])) ++i;
    if (i >= n) return true;
    std::size_t begin = i;
    std::size_t end = 0;
    if (html[i] == '"' || html[i] == '\'') {
      begin = i + 1;
      end = html.find(html[i], begin);
      if (end == std::string_view::npos) return true;
    } else {
      end = begin;
      while (end < n && !is_html_space(html[end]) && html[end] != '>') ++end;
    }
    if (!stays_as_written(html.substr(begin, end - begin))) return true;
    at = end > at ? end - 1 : at;
  }
  return false;
}

// Each attribute of the markup's tags that has a value, as (name in lower case, value as written).
void for_each_attribute(std::string_view html,
                        const std::function<void(std::string_view, std::string_view)>& visit) {
  const std::vector<platform::html::MarkupSpan> spans = platform::html::scan_markup(html);
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].part != platform::html::MarkupPart::Value ||
        spans[i - 1].part != platform::html::MarkupPart::Tag) {
      continue;
    }
    // The tag's text before the value ends with the name, "=" and perhaps a quote, with white
    // space between.
    std::string_view before = html.substr(spans[i - 1].begin, spans[i].begin - spans[i - 1].begin);
    auto drop_end = [&before](auto pred) {
      while (!before.empty() && pred(before.back())) before.remove_suffix(1);
    };
    drop_end([](char c) { return c == '"' || c == '\''; });
    drop_end(is_html_space);
    if (before.empty() || before.back() != '=') continue;
    before.remove_suffix(1);
    drop_end(is_html_space);
    std::size_t start = before.size();
    while (start > 0 && !is_html_space(before[start - 1]) && before[start - 1] != '/' &&
           before[start - 1] != '"' && before[start - 1] != '\'' && before[start - 1] != '<') {
      --start;
    }
    std::string name(before.substr(start));
    for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    visit(name, html.substr(spans[i].begin, spans[i].end - spans[i].begin));
  }
}

std::string percent_decoded(std::string_view text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The places the page's own links lead to ("#part"), as written and with their escapes undone.
std::set<std::string, std::less<>> fragment_targets(std::string_view html) {
  std::set<std::string, std::less<>> targets;
  if (html.find('#') == std::string_view::npos) return targets;
  for_each_attribute(html, [&targets](std::string_view name, std::string_view value) {
    const std::string_view ref = platform::unicode::trim(value);
    if (name != "href" || ref.size() < 2 || ref.front() != '#') return;
    targets.emplace(ref.substr(1));
    targets.insert(percent_decoded(ref.substr(1)));
  });
  return targets;
}

// A page's text and the view of its markup that the <main>, anchor and heading passes read
// (character data shown, attribute values hidden), kept while their edits leave the rest of the
// markup read as before; `view` is empty once it is not known.
struct Viewed {
  std::string text;
  std::string view;
};

// Whether [begin, end) of `text` is one whole tag that the scan reads the text around the same
// without: it starts where the scan starts markup and ends at its own '>', and no '<' that the
// scan took as text stands in the three bytes before it, near enough to read on past the cut. A
// cut right after the previous one has that one's bytes before it; one closer than three bytes
// to it is not judged.
bool cut_keeps_scan(std::string_view text, const std::vector<platform::html::MarkupSpan>& spans,
                    std::size_t begin, std::size_t end, std::optional<std::size_t> previous_end) {
  using platform::html::MarkupPart;
  using platform::html::part_at;
  if (end <= begin || text[begin] != '<' || text[end - 1] != '>' ||
      part_at(spans, begin) != MarkupPart::Tag || part_at(spans, end - 1) != MarkupPart::Tag) {
    return false;
  }
  if (begin > 0) {
    const MarkupPart before = part_at(spans, begin - 1);
    if (before != MarkupPart::Text && before != MarkupPart::Comment &&
        !(before == MarkupPart::Tag && text[begin - 1] == '>')) {
      return false;
    }
  }
  if (previous_end && *previous_end == begin) return true;
  if (previous_end && begin - *previous_end < 3) return false;
  for (std::size_t k = begin >= 3 ? begin - 3 : 0; k < begin; ++k) {
    if (text[k] == '<' && part_at(spans, k) == MarkupPart::Text) return false;
  }
  return true;
}

// The <main> wrappers' start tags and then their end tags removed, as two passes over the
// markup remove them. Each pass would scan the page anew; where every tag they remove is one
// whole tag the text around it is read the same without (cut_keeps_scan), the end tags the
// second pass finds are those the first view shows outside the start tags, and one scan serves
// both and the passes after them.
Viewed without_main(std::string_view html) {
  const auto& p = patterns();
  const bool opens = html.find("<main") != std::string_view::npos;
  if (!opens && html.find("</main>") == std::string_view::npos) return {std::string(html), {}};
  const std::vector<platform::html::MarkupSpan> spans = platform::html::scan_markup(html);
  std::string view = platform::html::markup_view(html, spans, true, false);
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  if (opens) {
    for (const Match& m : p.main_open.find_all_in_view(html, view)) {
      cuts.emplace_back(m.position, m.end());
    }
  }
  const std::size_t starts = cuts.size();
  std::size_t next_start = 0;
  for (const Match& m : p.main_close.find_all_in_view(html, view)) {
    while (next_start < starts && cuts[next_start].second <= m.position) ++next_start;
    const bool inside_start = next_start < starts && cuts[next_start].first < m.end();
    if (!inside_start) cuts.emplace_back(m.position, m.end());
  }
  std::inplace_merge(cuts.begin(), cuts.begin() + static_cast<std::ptrdiff_t>(starts), cuts.end());
  std::optional<std::size_t> previous_end;
  bool keeps = true;
  for (const auto& [begin, end] : cuts) {
    if (!cut_keeps_scan(html, spans, begin, end, previous_end)) {
      keeps = false;
      break;
    }
    previous_end = end;
  }
  if (!keeps) {
    std::string text = remove_in_markup(html, p.main_open, "<main", true);
    return {remove_in_markup(text, p.main_close, "</main>", true), {}};
  }
  Viewed out;
  out.text.reserve(html.size());
  out.view.reserve(html.size());
  std::size_t copied = 0;
  for (const auto& [begin, end] : cuts) {
    out.text.append(html, copied, begin - copied);
    out.view.append(view, copied, begin - copied);
    copied = end;
  }
  out.text.append(html, copied);
  out.view.append(view, copied);
  return out;
}

Viewed clean_conflicting_viewed(std::string_view html) {
  const auto& p = patterns();
  Viewed page = without_main(html);
  // The attribute passes read values and not text, a view of their own.
  for (const auto& [pattern, needle] :
       {std::pair<const Regex*, std::string_view>{&p.page_id, "readability-page-1"},
        {&p.srcset, "srcset"}}) {
    if (page.text.find(needle) == std::string::npos) continue;
    page.text = remove_attribute(page.text, *pattern, needle);
    page.view.clear();
  }
  // An empty anchor that a link of the page leads to is that link's target, which the chapter
  // keeps; the others are what extraction left behind.
  if (page.text.find("name") != std::string::npos) {
    const auto targets = fragment_targets(page.text);
    bool dropped = false;
    const auto keep_targets = [&targets, &dropped](const Match& m) {
      bool target = false;
      for_each_attribute(m.text(), [&](std::string_view name, std::string_view value) {
        if ((name == "name" || name == "id") && targets.contains(value)) target = true;
      });
      dropped = dropped || !target;
      return target ? std::string(m.text()) : std::string();
    };
    if (page.view.empty()) {
      page.text = replace_in_markup(page.text, p.empty_anchor, "name", true, keep_targets);
    } else {
      // Anchors all kept leave the text, and so its view, as they were.
      page.text = p.empty_anchor.replace_all_in_view(page.text, page.view, keep_targets);
      if (dropped) page.view.clear();
    }
  }
  // Only an escaped ampersand changes in a picture's address; a page without one keeps its text.
  if (page.text.find("&amp;") == std::string::npos) return page;
  page.text = replace_in_markup(page.text, p.img_src, "<img", true, [](const Match& m) {
    return fmt::format("{}{}{}", m.str(1), replace_amp(m.str(2)), m.str(3));
  });
  page.view.clear();
  return page;
}

// `view` is the markup view of `html` when known, else empty.
std::string normalize_viewed(std::string html, std::string view) {
  const auto& p = patterns();
  // Headings are tags: "<h2>" in a comment or in a script's text is no heading and counts for
  // no level.
  if (html.find("<h") == std::string::npos) return html;
  if (view.empty()) view = platform::html::markup_view(html);
  std::vector<Match> opened = p.heading_open.find_all_in_view(html, view);
  std::vector<int> levels;
  for (const Match& m : opened) {
    if (auto level = level_of(m.str(1))) levels.push_back(*level);
  }
  if (levels.empty()) return html;
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  std::array<char, 10> mapped{};
  for (std::size_t i = 0; i < levels.size(); ++i) {
    mapped.at(static_cast<std::size_t>(levels[i])) =
        static_cast<char>('0' + std::min<std::size_t>(i + 3, 6));
  }
  // A level is one ASCII digit written over another, so the markup keeps its shape and every
  // tag its place: the closing tags are found in the same view, and the text changes where it
  // stands instead of being written anew for each kind of tag.
  std::vector<std::size_t> digits;
  digits.reserve(2 * opened.size());
  const auto digit_of = [&html](const Match& m) -> std::optional<std::size_t> {
    if (!level_of(m.str(1))) return std::nullopt;
    return static_cast<std::size_t>(m.groups[1]->data() - html.data());
  };
  for (const Match& m : opened) {
    if (auto at = digit_of(m)) digits.push_back(*at);
  }
  opened.clear();
  if (html.find("</h") != std::string::npos) {
    p.heading_close.each_match_in_view(html, view, {}, [&](Match& m) {
      if (auto at = digit_of(m); at && mapped.at(static_cast<std::size_t>(html[*at] - '0')) != 0) {
        digits.push_back(*at);
      }
      return true;
    });
  }
  for (std::size_t at : digits) html[at] = mapped.at(static_cast<std::size_t>(html[at] - '0'));
  return html;
}

}  // namespace

std::string clean_conflicting_html(std::string_view html) {
  return clean_conflicting_viewed(html).text;
}

std::string normalize_headings(std::string html) { return normalize_viewed(std::move(html), {}); }

std::string clean_and_normalize_headings(std::string_view html) {
  Viewed page = clean_conflicting_viewed(html);
  return normalize_viewed(std::move(page.text), std::move(page.view));
}

std::string format_content_headings(std::string_view html, std::uint32_t /*chapter_number*/) {
  return normalize_headings(std::string(html));
}

namespace {

bool absolute_links(platform::html::Node& root, const platform::url::Url& base) {
  bool changed = false;
  root.walk([&](platform::html::Node& n) {
    if (!n.is_element("a") && !n.is_element("area")) return true;
    auto href = n.attr("href");
    if (!href) return true;
    std::string_view value = platform::unicode::trim(*href);
    if (value.empty() || value.front() == '#') return true;
    // Already absolute ("https:", "mailto:", "about:", ...): the book decides what to keep.
    std::size_t colon = value.find(':');
    if (colon != std::string_view::npos && value.find_first_of("/?#") > colon) return true;
    if (auto joined = base.join(value)) {
      n.set_attr("href", joined->href());
      changed = true;
    }
    return true;
  });
  return changed;
}

}  // namespace

std::string make_links_absolute(std::string_view html, std::string_view base_url) {
  auto base = platform::url::Url::parse(platform::unicode::trim(base_url));
  // Pages mostly carry absolute links already (the browser wrote them so); those need no parse.
  if (!base || !base->has_host() || html.find("href") == std::string_view::npos ||
      !may_hold_relative_links(html)) {
    return std::string(html);
  }
  platform::html::Document doc = platform::html::parse_fragment(html);
  return absolute_links(doc.root(), *base) ? doc.serialize() : std::string(html);
}

bool make_links_absolute(platform::html::Node& root, std::string_view base_url) {
  auto base = platform::url::Url::parse(platform::unicode::trim(base_url));
  if (!base || !base->has_host()) return false;
  return absolute_links(root, *base);
}

std::string sanitize_filename(std::string_view title) {
  return platform::unicode::sanitize_filename(title);
}

}  // namespace quirewright::utils
