#include "platform/json/json.h"

#include <gtest/gtest.h>

namespace json = platform::json;

TEST(JsonParse, Smoke) {
  auto v = json::parse(R"({"a": [1, -2, 2.5, "x", null, true]})");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(json::write(*v), R"({"a":[1,-2,2.5,"x",null,true]})");
}
