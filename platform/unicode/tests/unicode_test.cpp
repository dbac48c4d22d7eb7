/*
 * Pins down the Unicode helpers' results on short literal strings: decoding in both directions,
 * character classes, trimming, lower-casing, composition and file-name stems. Classes and stems
 * are checked through tables of cases, where a failing row prints its input. The tests share no
 * state and can run in any order.
 */
#include "platform/unicode/unicode.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace u = platform::unicode;

TEST(Unicode, IteratesByScalarAndResynchronisesOnBadBytes) {
  // The literal holds 1 + 2 + 1 + 4 = 8 bytes but four scalars, so the forward walk stops at
  // positions 1, 3, 4 and 8.
  const std::string text = "a\xC3\xA9\xFF\xF0\x9F\x98\x80";  // a, é, stray byte, emoji
  std::vector<char32_t> seen;
  std::size_t pos = 0;
  char32_t c = 0;
  while (u::next_scalar(text, pos, c)) seen.push_back(c);
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', U'\u00E9', u::kReplacementCharacter, 0x1F600}));

  std::vector<char32_t> backwards;
  // previous_scalar reads what lies before pos, so the walk back has to start at the end; it stops
  // at 4, 3, 1 and 0.
  pos = text.size();
  while (u::previous_scalar(text, pos, c)) backwards.push_back(c);
  EXPECT_EQ(backwards, (std::vector<char32_t>{0x1F600, u::kReplacementCharacter, U'\u00E9', 'a'}));

  // The lone FF byte is enough to make the whole text invalid.
  EXPECT_FALSE(u::is_valid_utf8(text));
  EXPECT_TRUE(u::is_valid_utf8("\xE6\x97\xA5"));
  EXPECT_FALSE(u::is_valid_utf8("\xED\xA0\x80"));  // an encoded surrogate
}

TEST(Unicode, CharacterClasses) {
  struct Case {
    char32_t c;
    bool letter_or_digit;
    bool white_space;
  };
  const Case cases[] = {
      {U'a', true, false},       {U'\u00BD', true, false},  // ½ is No
      {U'\u2167', true, false},                             // Roman numeral eight, Nl
      {U'\u0301', false, false},                            // combining acute: a mark only
      {U'\u2013', false, false}, {U'\u00A0', false, true}, {U'\u0085', false, true},
      {U'\u3000', false, true},  {U'\t', false, true},     {U'\u65E5', true, false},
  };
  for (const auto& c : cases) {
    // The cast prints the code point as a number, which names the failing row even for marks and
    // spaces.
    EXPECT_EQ(u::is_letter_or_digit(c.c), c.letter_or_digit) << static_cast<int>(c.c);
    EXPECT_EQ(u::is_white_space(c.c), c.white_space) << static_cast<int>(c.c);
  }
  EXPECT_TRUE(u::is_word_char(U'\u0301'));
  EXPECT_TRUE(u::is_word_char(U'_'));
  EXPECT_FALSE(u::is_word_char(U'-'));
}

TEST(Unicode, TrimLowerAndCompose) {
  EXPECT_EQ(u::trim("\u3000\t x y\u00A0\n"), "x y");
  EXPECT_EQ(u::trim(" \u2028 "), "");
  EXPECT_FALSE(u::has_non_white_space(" \u00A0\t"));
  EXPECT_TRUE(u::has_non_white_space("  /tmp/books"));
  // U+0130 becomes two scalars, "i" and the combining dot U+0307, which a one-to-one mapping could
  // not give.
  EXPECT_EQ(u::to_lower("\u00C9T\u00C9 \u0130"), "\u00E9t\u00E9 i\u0307");
  // The sigma is followed by a letter, so it becomes U+03C3 and not the word-final form U+03C2.
  EXPECT_EQ(u::to_lower("\u03A3\u0391"), "\u03C3\u03B1");
  EXPECT_EQ(u::to_nfc("e\u0301"), "\u00E9");
}

TEST(Unicode, SanitizeFilename) {
  struct Case {
    const char* title;
    const char* stem;
  };
  // Replacement and trimming both show in the row ending "1/2. ": the slash and the full stop each
  // become "_", then the outer spaces go, leaving "1_2_".
  const Case cases[] = {
      {"Hello, World!", "Hello_ World_"},
      {"A+B Guide 2.0", "A_B Guide 2_0"},
      {"a/b\\c:d", "a_b_c_d"},
      {"\u00C9t\u00E9 2024 \u2013 \u00C9t\u00E9", "\u00C9t\u00E9 2024 _ \u00C9t\u00E9"},
      {"\tTitle", "_Title"},
      {"\u65E5\u672C\u8A9E\u306E\u672C", "\u65E5\u672C\u8A9E\u306E\u672C"},
      {"\u00BD", "\u00BD"},
      {"  \u00DCber: Teil 1/2. ", "\u00DCber_ Teil 1_2_"},
      {"???", "___"},
      {"caf\xF0\x9F\x98\x80", "caf_"},  // a four-byte emoji is one "_"
      {"Cafe\u0301", "Caf\u00E9"},      // decomposed accent stays with its letter
      {"a\u00A0b", "a_b"},
      {"   ", "untitled"},
      {"", "untitled"},
  };
  for (const auto& c : cases) EXPECT_EQ(u::sanitize_filename(c.title), c.stem) << c.title;
}

}  // namespace
