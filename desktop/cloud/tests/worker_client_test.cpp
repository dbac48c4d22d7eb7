#include "cloud/worker_client.h"

#include <gtest/gtest.h>

#include "cloud/auth.h"
#include "tests/fakes/fake_cloud.h"

using namespace std::chrono_literals;
using platform::json::Value;
using tests::fakes::FakeCloud;
using tests::fakes::Reply;
using tomeweave::services::worker_client::WorkerClient;

namespace {

platform::http::Client http_client(std::chrono::milliseconds timeout = 5s) {
  return *platform::http::ClientBuilder().timeout(timeout).use_system_proxy(false).build();
}

platform::http::Response reply(int status, std::string body) {
  platform::http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct Ack {
  bool ok = false;
};
constexpr auto json_record(platform::json::Tag<Ack>) {
  return platform::json::record<Ack>("AckData", platform::json::field("ok", &Ack::ok));
}

TEST(SendRequest, UnwrapsTheEnvelopeOrNamesTheFailure) {
  struct Case {
    int status;
    const char* body;
    const char* expected;  // "=<payload>" or the AppError text
  } cases[] = {
      {200, R"({"success":true,"data":{"ok":true}})", "=true"},
      {200, R"({"success":true,"data":{"ok":true},"extra":1})", "=true"},
      {404, R"({"success":false,"error":"kindle_not_configured"})",
       "API Error: kindle_not_configured"},
      {404, R"({"success":false})", "API Error: HTTP 404 Not Found"},
      {502, "<html>bad</html>", "API Error: HTTP 502 Bad Gateway: <html>bad</html>"},
      {500, "", "API Error: HTTP 500 Internal Server Error: "},
      {599, "x", "API Error: HTTP 599 <unknown status code>: x"},
      {200, R"({"success":true,"data":null})", "API Error: No data in response"},
      {200, R"({"success":true})", "API Error: No data in response"},
      {200, R"({"success":false,"message":"hidden"})", "API Error: Unknown error"},
      {200, R"({"success":false,"error":"quota"})", "API Error: quota"},
      {200, R"({"data":{"ok":true}})",
       "Parse Error: JSON parse error: missing field `success` at line 1 column 20"},
      {200, "not json", "Parse Error: JSON parse error: expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto result = WorkerClient::send_request<Ack>(reply(c.status, c.body));
    std::string expected = c.expected;
    if (expected[0] == '=') {
      ASSERT_TRUE(result.has_value()) << c.body << ": " << result.error().text();
      EXPECT_TRUE(result->ok);
    } else if (expected.rfind("Parse Error: JSON parse error: ", 0) == 0) {
      ASSERT_FALSE(result.has_value()) << c.body;
      // The reader's own description and position follow the fixed beginning.
      EXPECT_EQ(result.error().text().rfind("Parse Error: JSON parse error: ", 0), 0u)
          << result.error().text();
      if (std::string(c.body).find("data") != std::string::npos) {
        EXPECT_NE(result.error().text().find("missing field `success`"), std::string::npos)
            << result.error().text();
      }
    } else {
      ASSERT_FALSE(result.has_value()) << c.body;
      EXPECT_EQ(result.error().text(), expected) << c.status << " " << c.body;
    }
  }
}

TEST(SendRequest, AnyJsonValueIsAValidPayloadForValueOperations) {
  auto result = WorkerClient::send_request<Value>(reply(200, R"({"success":true,"data":{}})"));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->is_object());
}

TEST(RequestForm, BodyKeysAreAlphabeticalAndTheDeviceIdTravelsInHeaderAndBody) {
  FakeCloud cloud;
  WorkerClient client(cloud.base_url(), "0123456789abcdef0123456789abcdef", http_client());
  ASSERT_TRUE(client.report_analytics_event("tabs_conversion").has_value());
  auto requests = cloud.site().requests_for("/api/analytics/event");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("X-Device-ID"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(requests[0].body,
            R"({"device_id":"0123456789abcdef0123456789abcdef","event_type":"tabs_conversion"})");
}

TEST(RequestForm, WithoutDeviceIdTheHeaderIsLeftOutAndTheValuesAreEmpty) {
  FakeCloud cloud;
  cloud.site().serve("/api/things", Reply::with(200, FakeCloud::ok("{}"), "application/json"));
  WorkerClient client(cloud.base_url(), std::nullopt, http_client());
  ASSERT_TRUE(client.report_analytics_event("urls_conversion").has_value());
  ASSERT_TRUE(client.get("/api/things", {{"device_id", ""}, {"q", "a b&c"}}).has_value());
  auto events = cloud.site().requests_for("/api/analytics/event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].header("X-Device-ID"), "");
  EXPECT_EQ(events[0].body, R"({"device_id":null,"event_type":"urls_conversion"})");
  auto gets = cloud.site().requests_for("/api/things");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].target, "/api/things?device_id=&q=a+b%26c");
  EXPECT_EQ(gets[0].header("Content-Type"), "");
}

TEST(RequestForm, ATrailingSlashInTheBaseUrlIsNotCorrected) {
  FakeCloud cloud;
  cloud.site().serve("//api/analytics/event", Reply::with(200, FakeCloud::ok("{}")));
  WorkerClient client(cloud.base_url() + "/", std::nullopt, http_client());
  ASSERT_TRUE(client.report_analytics_event("tabs_conversion").has_value());
  EXPECT_EQ(cloud.site().requests_for("//api/analytics/event").size(), 1u);
}

TEST(UsageEvents, AnErrorReplyIsNoFailureButAnUnreachableServiceIs) {
  FakeCloud cloud;
  cloud.site().serve("/api/analytics/event", Reply::with(500, "<h1>down</h1>"));
  WorkerClient client(cloud.base_url(), std::nullopt, http_client());
  EXPECT_TRUE(client.report_analytics_event("tabs_conversion").has_value());

  // Port 9 on loopback: nothing listens there.
  WorkerClient nowhere("http://127.0.0.1:9", std::nullopt, http_client(2s));
  auto result = nowhere.report_analytics_event("tabs_conversion");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), tomeweave::AppError::Kind::Network);

  // Through the managed state the failure is only logged.
  tomeweave::auth::AuthManager manager(std::move(nowhere));
  manager.report_analytics_event("tabs_conversion");
  EXPECT_FALSE(manager.get_access_token().has_value());
}

}  // namespace
