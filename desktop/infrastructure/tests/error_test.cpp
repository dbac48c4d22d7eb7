#include "infrastructure/error.h"

#include <gtest/gtest.h>

namespace {

using tomeweave::AppError;
using Kind = AppError::Kind;
using quirewright::ConverterError;

TEST(AppError, EveryKindHasItsText) {
  const std::pair<AppError, const char*> cases[] = {
      {AppError::io(std::string("x")), "I/O error: x"},
      {AppError::request("x"), "Request error: x"},
      {AppError::processing("x"), "Processing error: x"},
      {AppError::file_operation("x"), "File operation error: x"},
      {AppError::s3("x"), "S3 operation error: x"},
      {AppError::config("x"), "Configuration error: x"},
      {AppError::base64("x"), "Base64 decode error: x"},
      {AppError::json("x"), "JSON serialization/deserialization error: x"},
      {AppError::not_found("x"), "Not Found: x"},
      {AppError::bad_request("x"), "Bad Request: x"},
      {AppError::internal("x"), "Internal Error: x"},
      {AppError::network("x"), "Network Error: x"},
      {AppError::authentication("x"), "Authentication Error: x"},
      {AppError::auth("x"), "Auth Error: x"},
      {AppError::api("x"), "API Error: x"},
      {AppError::parse("x"), "Parse Error: x"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.text(), cases[i].second);
  }
}

TEST(AppError, ConvertsLibraryErrors) {
  struct Case {
    ConverterError from;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {ConverterError::io(std::string("gone")), Kind::Io, "I/O error: gone"},
      {ConverterError::processing("p"), Kind::Processing, "Processing error: p"},
      {ConverterError::file("File error: m"), Kind::FileOperation,
       "File operation error: File error: m"},
      {ConverterError::file("m"), Kind::FileOperation, "File operation error: m"},
      {ConverterError::base64("b"), Kind::Base64, "Base64 decode error: b"},
      {ConverterError::json("missing field `x`"), Kind::Json,
       "JSON serialization/deserialization error: missing field `x`"},
      {ConverterError::parse("x"), Kind::Parse, "Parse Error: x"},
      {ConverterError::network("n"), Kind::Network, "Network Error: n"},
      {ConverterError::zip("x"), Kind::FileOperation, "File operation error: Zip error: x"},
  };
  for (const auto& c : cases) {
    const AppError converted = c.from;
    EXPECT_EQ(converted.kind(), c.kind) << c.text;
    EXPECT_EQ(converted.text(), c.text);
  }
}

TEST(AppError, PropagatesThroughResults) {
  auto library = []() -> quirewright::Result<int> {
    return tl::unexpected(ConverterError::zip("bad"));
  };
  auto app = [&]() -> tomeweave::AppResult<int> {
    auto r = library();
    if (!r) return tl::unexpected(AppError(r.error()));
    return *r;
  };
  EXPECT_EQ(app().error().text(), "File operation error: Zip error: bad");
}

}  // namespace
