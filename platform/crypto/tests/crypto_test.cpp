/*
 * Holds the crypto helpers to known answers and to the exact error texts they return. Digests and
 * AES-GCM output are compared with fixed vectors, and base64 is run in both directions. The random
 * helpers are checked by length and alphabet, since their values change from run to run. The tests
 * share no state, so they can run in any order.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace c = platform::crypto;

std::string as_text(const c::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(c::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(c::sha384_hex(""),
            "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2"
            "f14898b95b");
  EXPECT_EQ(c::sha256("abc")[0], 0xba);
}

TEST(Crypto, Base64RoundTripsTheRfcVectors) {
  // The last pair reaches the two symbols that the ASCII words do not produce: bits 11111011
  // 11111111 split into 111110, 111111 and 1111 padded to 111100, which are 62, 63 and 60, or + /
  // 8.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(c::base64_encode(std::string_view(plain)), encoded);
    auto decoded = c::base64_decode(encoded);
    // ASSERT stops the test here because the next line dereferences the result; the streamed
    // error() is evaluated on failure alone.
    ASSERT_TRUE(decoded) << encoded << ": " << decoded.error();
    EXPECT_EQ(as_text(*decoded), plain);
  }
}

TEST(Crypto, Base64RejectsNonCanonicalText) {
  // Offsets count from zero and symbols are given as decimal byte values, so h in Zh== is symbol
  // 104 at offset 1. Its value 33 is 100001, and the low four bits, which no output byte uses,
  // must be zero; g, 32 or 100000, passes.
  const std::pair<const char*, const char*> cases[] = {
      {"Zg", "Invalid padding"},                       // padding missing
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},  // line break inside
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"Zm-v", "Invalid symbol 45, offset 2."},        // URL-safe alphabet is not accepted
      {"Zh==", "Invalid last symbol 104, offset 1."},  // unused bits set
      {"Z===", "Invalid padding"},
      {"Zg=a", "Invalid padding"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9v=", "Invalid padding"},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = c::base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), message) << text;
  }
}

TEST(Crypto, Base64OfLongTextsRoundTripsAndFaultsDeepInsideKeepTheirOffsets) {
  // Long texts take the fast path; every length modulo three ends in another padding.
  for (std::size_t size : {3000u, 3001u, 3002u}) {
    std::string plain(size, '\0');
    // 131 is odd, so 256 successive positions run through each byte value once, and the size
    // shifts the pattern.
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>((i * 131 + size) & 0xFF);
    auto decoded = c::base64_decode(c::base64_encode(std::string_view(plain)));
    ASSERT_TRUE(decoded) << size;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain) << size;
  }
  // 3000 bytes are 1000 groups of three, which encode to 4000 symbols; a bad tail appended below
  // therefore starts at offset 4000, and its second symbol is at 4001.
  const std::string good =
      c::base64_encode(std::string_view(std::string(3000, 'x')));  // no padding
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {good.substr(0, 2001) + "*" + good.substr(2002), "Invalid symbol 42, offset 2001."},
      {good.substr(0, 3000) + "=" + good.substr(3001), "Invalid padding"},
      {good + "Zh==", "Invalid last symbol 104, offset 4001."},
      {good + "Zg", "Invalid padding"},
      {good + "Zm9vY", "Invalid input length: 4005"},
      {good + std::string("Zm\x80v"), "Invalid symbol 128, offset 4002."},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = c::base64_decode(text);
    ASSERT_FALSE(decoded) << message;
    EXPECT_EQ(decoded.error(), message);
  }
}

TEST(Crypto, RandomValuesHaveTheirForm) {
  const std::string uuid = c::uuid_v4();
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[8], '-');
  EXPECT_EQ(uuid[14], '4');
  // Position 19 holds the variant, whose two top bits are 10, leaving 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(c::uuid_v4(), uuid);

  const std::string name = c::random_alphanumeric(6);
  ASSERT_EQ(name.size(), 6u);
  EXPECT_EQ(
      name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
      std::string::npos);
  // Over many draws every one of the 62 characters appears.
  const std::string many = c::random_alphanumeric(20000);
  // Each character is expected about 322 times in 20000 draws, so a missing one points to the
  // alphabet and not to chance.
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 62u);
  EXPECT_EQ(c::random_bytes(32)->size(), 32u);
}

TEST(Crypto, AesGcmMatchesTheKnownVectorsAndRefusesAlteredInput) {
  const c::AesKey zero_key{};
  const c::GcmNonce zero_nonce{};
  // A sealed text is the ciphertext followed by a 16-byte tag, so 16 plaintext bytes give 32 bytes
  // or 64 hex digits, and an empty plaintext gives the tag alone.
  struct Vector {
    std::string plaintext;
    const char* sealed_hex;
  } vectors[] = {
      {"", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(16, '\0'), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const auto& v : vectors) {
    auto sealed = c::aes256gcm_seal(zero_key, zero_nonce, v.plaintext);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(c::to_hex(*sealed), v.sealed_hex);
    auto opened = c::aes256gcm_open(zero_key, zero_nonce, sealed->data(), sealed->size());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(as_text(*opened), v.plaintext);
  }

  auto sealed = *c::aes256gcm_seal(zero_key, zero_nonce, "address@example.org");
  c::AesKey other_key{};
  other_key[0] = 1;
  c::Bytes flipped = sealed;
  flipped[0] ^= 1;
  c::GcmNonce other_nonce{};
  other_nonce[11] = 1;
  struct Bad {
    const char* what;
    const c::AesKey& key;
    const c::GcmNonce& nonce;
    c::Bytes data;
  } bad[] = {
      {"another key", other_key, zero_nonce, sealed},
      {"another nonce", zero_key, other_nonce, sealed},
      {"a flipped bit", zero_key, zero_nonce, flipped},
      {"a cut tag", zero_key, zero_nonce, c::Bytes(sealed.begin(), sealed.end() - 1)},
      {"shorter than a tag", zero_key, zero_nonce, c::Bytes(5, 0)},
  };
  for (const auto& b : bad) {
    auto opened = c::aes256gcm_open(b.key, b.nonce, b.data.data(), b.data.size());
    ASSERT_FALSE(opened) << b.what;
    // One message serves all five causes, so a caller cannot tell a wrong key from damaged data.
    EXPECT_EQ(opened.error(), "authentication failed") << b.what;
  }
}

}  // namespace
