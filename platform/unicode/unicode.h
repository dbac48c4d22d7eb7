#pragma once
// Unicode text helpers over UTF-8 strings: iteration by scalar value, the character classes the
// system relies on, trimming, full lower-casing and NFC. Backed by ICU so that every module
// agrees on one Unicode version.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::unicode {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the scalar starting at `pos` and advances `pos` past it. Malformed input yields
// U+FFFD and advances by one byte, so every byte is visited once. Returns false at the end.
bool next_scalar(std::string_view text, std::size_t& pos, char32_t& scalar);
// Decodes the scalar ending just before `pos` and moves `pos` to its start.
bool previous_scalar(std::string_view text, std::size_t& pos, char32_t& scalar);

bool is_valid_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t scalar);

// Alphabetic, or general category Nd, Nl or No.
bool is_letter_or_digit(char32_t c);
// The White_Space property (includes U+0085, U+00A0, U+2028, U+3000, ...).
bool is_white_space(char32_t c);
// The word characters of a Unicode-aware regex engine: Alphabetic, marks, Nd, Pc, Join_Control.
bool is_word_char(char32_t c);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// True when the text holds anything besides Unicode white space.
bool has_non_white_space(std::string_view text);

// Full (not per-scalar) lower-casing in the root locale: "İ" becomes "i̇", as in the Unicode
// special casing table.
std::string to_lower(std::string_view text);
// Canonical composition; malformed UTF-8 comes back with U+FFFD in place of the bad bytes.
std::string to_nfc(std::string_view text);

// The file-name stem for a book title, shared by the application and the conversion library:
// letters and digits of any script, U+0020, "-" and "_" stay, every other scalar becomes one
// "_", then white space is trimmed. The title is composed to NFC first so that a decomposed
// accent stays with its letter. A title that leaves nothing gets kUntitledStem, because an
// empty stem would give a hidden ".epub" that every such book overwrites.
constexpr std::string_view kUntitledStem = "untitled";
std::string sanitize_filename(std::string_view title);

}  // namespace platform::unicode
