#pragma once
// The text forms markup and log lines are written in: escaping for element text and attribute
// values, the characters XML 1.0 cannot carry, the test for addresses that run script, and the
// quoted form of texts and paths in log lines. Every writer of markup or log lines in the program
// uses these, so a rule changes in one place.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::html {

// How append_escaped writes a text. "&", "<" and ">" are always escaped.
struct EscapeForm {
  bool attribute = false;    // '"' as "&quot;" too, for a double-quoted attribute value
  bool nbsp_entity = false;  // U+00A0 as "&nbsp;", as the HTML serialisation writes it
  // Characters XML 1.0 forbids are left out and a malformed byte becomes U+FFFD, so that the
  // text can stand in an XML document.
  bool xml_chars_only = false;
  // Tab, line feed and carriage return as character references: an XML reader takes each of
  // them in an attribute value for a space, so a value read back would differ.
  bool whitespace_references = false;
};

void append_escaped(std::string& out, std::string_view text, EscapeForm form);

// "&", "<" and ">" escaped; quotes stay.
std::string escape_text(std::string_view text);
// As escape_text, and '"' as "&quot;" too.
std::string escape_attribute(std::string_view value);

// Whether XML 1.0 allows the scalar in a document: tab, line feed, carriage return, U+0020 to
// U+D7FF, U+E000 to U+FFFD and U+10000 to U+10FFFF.
bool is_xml_char(char32_t c);
// The text without the scalars XML 1.0 forbids; a malformed byte becomes U+FFFD. One such
// character anywhere makes a whole document ill-formed.
std::string drop_non_xml_chars(std::string_view text);
// The same, added to the end of `out`.
void append_xml_chars(std::string& out, std::string_view text);

// Whether HTML counts the byte as white space: space, tab, line feed, form feed, carriage return.
constexpr bool is_html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// Appends `text` with each run of HTML white space as one space, as a browser lays the text out;
// a run at either end is one space too.
void append_collapsed_space(std::string& out, std::string_view text);

// True for an (already decoded) address that runs code when a reader follows it: javascript:,
// vbscript: or data:text/html, in any case, behind the C0 controls and spaces browsers strip at
// either end and with the tabs and line breaks they drop anywhere in it.
bool is_scripted_url(std::string_view value);

// A text or path for a log line: in double quotes, with backslashes and double quotes escaped
// and control characters written as escapes ("\n", "\u{1b}"), so no value can forge a line.
std::string quoted(std::string_view text);
std::string quoted(const std::filesystem::path& path);
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }
// A list of texts in that form: ["a", "b\"c"].
std::string quoted_list(const std::vector<std::string>& items);
// A text for a console line as it is, but with control characters written as escapes.
std::string printable(std::string_view text);

}  // namespace platform::html
