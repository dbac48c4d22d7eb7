#pragma once
// The text forms the chapter roads and the book write: paths quoted for log lines, text escaped
// for element content, and text reduced to the characters XML 1.0 can carry.

#include <filesystem>
#include <string>
#include <string_view>

namespace quirewright::text_forms {

// In double quotes, with backslashes and double quotes escaped.
std::string debug_quoted(std::string_view text);
inline std::string debug_quoted(const std::filesystem::path& path) {
  return debug_quoted(std::string_view(path.native()));
}

// Without the characters XML 1.0 cannot carry (C0 controls other than tab and line breaks,
// surrogates, U+FFFE, U+FFFF); a malformed byte becomes U+FFFD. One such character anywhere makes a
// whole book member ill-formed, so titles and chapter markup pass through here on their way in.
std::string drop_non_xml_chars(std::string_view text);

// "&", "<" and ">" escaped; quotes stay.
std::string escape_text(std::string_view text);
// As escape_text, and '"' as "&quot;" too, for attribute values.
std::string escape_attribute(std::string_view text);

}  // namespace quirewright::text_forms
