/*
 * Walks UTF-8 one scalar at a time with ICU's macros, and builds validation, trimming and
 * file-name cleaning on such walks. Lower-casing and composition instead convert to ICU's UTF-16
 * strings and back. The trim functions return views into the caller's text, which must outlive
 * them, while to_lower, to_nfc and sanitize_filename return new strings. No function here keeps
 * state between calls.
 */
#include "platform/unicode/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace platform::unicode {

bool next_scalar(std::string_view text, std::size_t& pos, char32_t& scalar) {
  if (pos >= text.size()) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(bytes, i, length, c);
  if (c < 0) {
    // Resynchronise one byte at a time so callers can map every input byte.
    scalar = kReplacementCharacter;
    // U8_NEXT may have moved i over several bytes of a broken sequence, so i is ignored. For E6 97
    // followed by "A", i has moved by two but pos moves by one, and the next call reports 97 on
    // its own.
    pos += 1;
    return true;
  }
  scalar = static_cast<char32_t>(c);
  pos = static_cast<std::size_t>(i);
  return true;
}

bool previous_scalar(std::string_view text, std::size_t& pos, char32_t& scalar) {
  if (pos == 0 || pos > text.size()) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(pos);
  UChar32 c = 0;
  U8_PREV(bytes, 0, i, c);
  if (c < 0) {
    scalar = kReplacementCharacter;
    // As in next_scalar, one byte is given up wherever U8_PREV left i, so both directions yield
    // one U+FFFD for a bad byte.
    pos -= 1;
    return true;
  }
  scalar = static_cast<char32_t>(c);
  pos = static_cast<std::size_t>(i);
  return true;
}

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // ICU also returns a negative value for overlong forms, encoded surrogates and sequences cut
    // off by the end of the text. Empty text never enters the loop and is valid.
    if (c < 0) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t scalar) {
  // Surrogates and values past U+10FFFF have no UTF-8 form. Replacing them first keeps the output
  // well formed; U+FFFD then takes the three-byte branch.
  if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = kReplacementCharacter;
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    // The lead byte carries the length mark and the top bits, each trailing byte six more: U+00E9
    // gives C0 | 3 = C3, then 80 | 29 = A9.
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

bool is_letter_or_digit(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  // Decimal digits and fractions such as ½ are not Alphabetic, hence the category test after this
  // one.
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(u);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_word_char(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL)) {
    return true;
  }
  // The mask has one bit for the scalar's category, so a single AND tests marks, decimal digits
  // and connector punctuation such as "_".
  const auto mask = U_GET_GC_MASK(u);
  return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A trial position: pos follows only once the scalar proves to be white space, so the first
    // scalar to keep is not cut off. A malformed byte decodes to U+FFFD, which is not white space,
    // and ends the trimming.
    std::size_t next = pos;
    char32_t c = 0;
    next_scalar(text, next, c);
    if (!is_white_space(c)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t pos = text.size();
  while (pos > 0) {
    std::size_t previous = pos;
    char32_t c = 0;
    // Whole scalars must be decoded here, as the last byte alone does not decide: C2 A0 is a
    // no-break space, but C3 A0 is the letter "à".
    previous_scalar(text, previous, c);
    if (!is_white_space(c)) break;
    pos = previous;
  }
  return text.substr(0, pos);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool has_non_white_space(std::string_view text) { return !trim_start(text).empty(); }

namespace {

icu::UnicodeString to_icu(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string from_icu(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
  auto s = to_icu(text);
  // The root locale keeps the result the same on every machine; under Turkish rules "I" would
  // become a dotless "ı".
  s.toLower(icu::Locale::getRoot());
  return from_icu(s);
}

std::string to_nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  const auto source = to_icu(text);
  // When ICU cannot supply or apply the normalizer, the text comes back uncomposed instead of
  // failing. It has still been through UTF-16, so bad bytes are U+FFFD either way.
  if (U_FAILURE(status) || nfc == nullptr) return from_icu(source);
  auto composed = nfc->normalize(source, status);
  if (U_FAILURE(status)) return from_icu(source);
  return from_icu(composed);
}

std::string sanitize_filename(std::string_view title) {
  const std::string composed = to_nfc(title);
  std::string out;
  out.reserve(composed.size());
  std::size_t pos = 0;
  char32_t c = 0;
  while (next_scalar(composed, pos, c)) {
    if (c == U' ' || c == U'-' || c == U'_' || is_letter_or_digit(c)) {
      append_utf8(out, c);
    } else {
      out += '_';
    }
  }
  // Trimming has to follow the replacement. Of all white space only U+0020 survives the loop, so a
  // leading tab is already "_" and stays, while outer spaces are removed.
  std::string stem(trim(out));
  if (stem.empty()) stem = kUntitledStem;
  return stem;
}

}  // namespace platform::unicode
