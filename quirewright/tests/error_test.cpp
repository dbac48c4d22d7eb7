#include "quirewright/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

using quirewright::ConverterError;
using Kind = ConverterError::Kind;

TEST(ConverterError, EveryKindHasItsPrefix) {
  struct Case {
    ConverterError error;
    const char* text;
  };
  const Case cases[] = {
      {ConverterError::io(std::string("boom")), "I/O error: boom"},
      {ConverterError::processing("p"), "Processing error: p"},
      {ConverterError::file("Failed to write EPUB file: x"),
       "File error: Failed to write EPUB file: x"},
      {ConverterError::base64("Invalid padding"), "Base64 decode error: Invalid padding"},
      {ConverterError::json("missing field `url`"), "JSON error: missing field `url`"},
      {ConverterError::parse("x"), "Parse error: x"},
      {ConverterError::network("timeout"), "Network error: timeout"},
      {ConverterError::zip("x"), "ZIP error: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(ConverterError, IoKeepsThePlatformDescription) {
  auto e = ConverterError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.kind(), Kind::Io);
  EXPECT_EQ(e.text(), std::string("I/O error: ") + std::strerror(ENOENT));
}

TEST(ConverterError, ResultCarriesTheError) {
  quirewright::Result<int> r = tl::unexpected(ConverterError::zip("bad"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Zip);
  EXPECT_EQ(r.error().message(), "bad");
}

}  // namespace
