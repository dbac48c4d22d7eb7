#include "pdf/text_cleanup.h"

#include "pdf/patterns.h"
#include "pdf/step_records.h"
#include "pdf/text_helpers.h"
#include "platform/log/log.h"
#include "platform/regex/regex.h"

namespace tomeweave::pdf::pdf {
namespace {

using platform::regex::Regex;

// The debug form of a list of texts: ["a", "b\"c"].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : items[i]) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
          } else {
            out += c;
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

std::string clean_html_tags(std::string_view markdown) {
  platform::log::info(kLogTarget, "Cleaning HTML tags from markdown...");
  std::string text(markdown);
  for (std::string_view tag : {"<br>", "<br/>", "<br />", "<BR>", "<BR/>", "<BR />"}) {
    text = text::replace_all_literal(text, tag, "  \n");
  }
  static const std::pair<std::string_view, std::string_view> kRules[] = {
      {R"(<p(?:\s[^>]*)?>)", "\n\n"},
      {R"(</p>)", "\n\n"},
      {R"(</?div(?:\s[^>]*)?>)", ""},
      {R"(</?span(?:\s[^>]*)?>)", ""},
      {R"(<strong>)", "**"},
      {R"(</strong>)", "**"},
      {R"(<b>)", "**"},
      {R"(</b>)", "**"},
      {R"(<em>)", "*"},
      {R"(</em>)", "*"},
      {R"(<i>)", "*"},
      {R"(</i>)", "*"},
      {R"(</?(?:article|section|header|footer|nav)(?:\s[^>]*)?>)", ""},
      {R"(\n{3,})", "\n\n"},
  };
  for (const auto& [pattern, replacement] : kRules) {
    auto regex = Regex::compile(patterns::unicode_classes(pattern));
    if (!regex) continue;
    text = regex->replace_all(
        text, [&](const platform::regex::Match&) { return std::string(replacement); });
  }
  return text;
}

std::string rewire_image_references(std::string_view markdown,
                                    const std::map<std::string, std::string>& images) {
  platform::log::info(kLogTarget, "Replacing image references ({} mappings)...", images.size());
  std::string text(markdown);
  for (const auto& [id, path] : images) {
    platform::log::info(kLogTarget, "  Image mapping: id='{}' -> local='{}'", id, path);
    auto regex = Regex::compile(R"(!\[([^\]]*)\]\()" + patterns::quote_meta(id) + R"(\))");
    if (!regex) continue;
    const std::vector<platform::regex::Match> matches = regex->find_all(text);
    if (matches.empty()) {
      platform::log::warn(kLogTarget, "    No matches found for image id '{}' in markdown", id);
      if (text.find(id) != std::string::npos) {
        platform::log::warn(
            kLogTarget, "    Image id '{}' exists in markdown but not in ![...](...) format", id);
      }
      continue;
    }
    platform::log::info(kLogTarget, "    Replaced {} occurrences in markdown", matches.size());
    text = regex->replace_all(text, [&](const platform::regex::Match& m) {
      return fmt::format("![{}]({})", m.str(1), path);
    });
  }
  return text;
}

std::vector<std::string> report_unreplaced_images(std::string_view markdown) {
  std::vector<std::string> targets;
  auto regex = Regex::compile(R"(!\[([^\]]*)\]\(([^)]+)\))");
  if (!regex) return targets;
  for (const auto& m : regex->find_all(markdown)) {
    std::string_view target = m.str(2);
    if (target.starts_with("images/") || target.starts_with("math_images/") ||
        target.starts_with("http")) {
      continue;
    }
    targets.emplace_back(target);
  }
  if (!targets.empty()) {
    platform::log::warn(kLogTarget, "Unreplaced image references in markdown: {}",
                        debug_list(targets));
  }
  return targets;
}

}  // namespace tomeweave::pdf::pdf
