#include "tests/fakes/fake_cloud.h"

namespace tests::fakes {
namespace {

std::string quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string FakeCloud::ok(const std::string& data_json) {
  return "{\"success\":true,\"data\":" + data_json + "}";
}

std::string FakeCloud::failure(const std::string& error) {
  return "{\"success\":false,\"error\":" + quote(error) + "}";
}

FakeCloud::FakeCloud() {
  site_.serve("/api/analytics/event",
              Reply::with(200, ok("{\"recorded\":true}"), "application/json"));
}

}  // namespace tests::fakes
