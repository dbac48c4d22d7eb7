#pragma once
// A loopback stand-in for the maker's cloud service: the service's paths, answering with its
// JSON envelope {"success", "data", "error", "message"}. Every request lands in the journal;
// any path can be scripted to fail, delay or answer something malformed through site().

#include <string>

#include "tests/fakes/fake_site.h"

namespace tests::fakes {

class FakeCloud {
 public:
  FakeCloud();

  FakeSite& site() { return site_; }
  // The base URL to configure as the service's address (no trailing slash).
  std::string base_url() const { return site_.url(""); }

  // An envelope text: {"success":true,"data":<data_json>} or {"success":false,"error":...}.
  static std::string ok(const std::string& data_json);
  static std::string failure(const std::string& error);

 private:
  FakeSite site_;
};

}  // namespace tests::fakes
