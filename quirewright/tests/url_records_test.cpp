#include "quirewright/url_records.h"

#include <gtest/gtest.h>

namespace quirewright::urls {
namespace {

TEST(UrlRecords, JsonFormsKeepEveryKeyInOrder) {
  using platform::json::write;
  EXPECT_EQ(write(to_json_value(UrlConversionProgress{
                0, 3, "https://a/", UrlConversionStatus::Processing, std::nullopt})),
            R"({"current":0,"total":3,"url":"https://a/","status":"processing","error":null})");
  EXPECT_EQ(write(to_json_value(
                UrlConversionProgress{2, 3, "u", UrlConversionStatus::Failed, "Network error: x"})),
            R"({"current":2,"total":3,"url":"u","status":"failed","error":"Network error: x"})");
  EXPECT_EQ(write(to_json_value(UrlConversionResult{"u", true, std::nullopt})),
            R"({"url":"u","success":true,"error_message":null})");
  EXPECT_EQ(write(url_results_json(std::nullopt)), "null");
  EXPECT_EQ(write(url_results_json(std::vector<UrlConversionResult>{{"u", false, "e"}})),
            R"([{"url":"u","success":false,"error_message":"e"}])");
}

}  // namespace
}  // namespace quirewright::urls
