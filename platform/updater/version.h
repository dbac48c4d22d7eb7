#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build parts) and RFC 3339
// date-times, the two texts of an update manifest that decide something.

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty: a release
  std::string build;                     // plays no part in ordering

  [[nodiscard]] static tl::expected<Version, std::string> parse(std::string_view text);
};

// Precedence: <0, 0 or >0. A pre-release comes before its release; numeric identifiers order
// by value and before alphanumeric ones; a longer identifier list wins a tie.
int compare(const Version& a, const Version& b);

// Checks an RFC 3339 date-time ("2026-12-15T13:00:00Z", "2026-12-15T14:00:00.5+01:00").
[[nodiscard]] tl::expected<void, std::string> check_rfc3339(std::string_view s);

}  // namespace platform::updater
