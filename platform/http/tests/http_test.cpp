#include "platform/http/http.h"

#include <gtest/gtest.h>

#include "tests/fakes/fake_site.h"

namespace platform::http {
namespace {

TEST(Http, Smoke) {
  tests::fakes::FakeSite site;
  site.serve("/a", tests::fakes::Reply::with(200, "hello"));
  auto client = ClientBuilder().timeout(std::chrono::seconds(5)).build();
  ASSERT_TRUE(client);
  auto r = client->get(site.url("/a"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

}  // namespace
}  // namespace platform::http
