#include "platform/json/json.h"

#include <gtest/gtest.h>

namespace json = platform::json;

namespace demo {
struct Image {
  std::optional<std::string> id;
  std::string url;
  std::uint32_t width = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Image&) const = default;
};
constexpr auto json_record(json::Tag<Image>) {
  using json::field;
  return json::record<Image>("Image", field("id", &Image::id).omit_if_none(),
                             field("url", &Image::url), field("width", &Image::width),
                             field("bytes", &Image::bytes));
}
}  // namespace demo

TEST(JsonRecord, Smoke) {
  auto r = json::from_json<demo::Image>(R"({"url":"u","width":3,"bytes":[1,2]})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(json::to_json(*r), R"({"url":"u","width":3,"bytes":[1,2]})");
  auto bad = json::from_json<demo::Image>(R"({"url":"u","width":120.0,"bytes":[]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "invalid type: floating point `120.0`, expected u32 at line 1 column 24");
}
