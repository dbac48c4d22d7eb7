#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace platform::url {
namespace {

TEST(Url, Smoke) {
  auto u = Url::parse("HTTP://Example.COM:80/a/./b/../c?x#y");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "http://example.com/a/c?x#y");
}

}  // namespace
}  // namespace platform::url
