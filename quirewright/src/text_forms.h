#pragma once
// The two text forms the chapter roads write: paths quoted for log lines, and text escaped for
// element content.

#include <filesystem>
#include <string>
#include <string_view>

namespace quirewright::text_forms {

// In double quotes, with backslashes and double quotes escaped.
std::string debug_quoted(std::string_view text);
inline std::string debug_quoted(const std::filesystem::path& path) {
  return debug_quoted(std::string_view(path.native()));
}

// "&", "<" and ">" escaped; quotes stay.
std::string escape_text(std::string_view text);
// As escape_text, and '"' as "&quot;" too, for attribute values.
std::string escape_attribute(std::string_view text);

}  // namespace quirewright::text_forms
