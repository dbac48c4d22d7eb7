#pragma once
// One HTTPS GET with the limits an updater needs: https only (redirects too), the peer's
// certificate and name checked, a size cap, time limits, and the body handed over chunk by
// chunk as it arrives.

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::updater {

struct FetchLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds total_timeout{60'000};
  // A transfer slower than one byte per second for this long is given up.
  std::chrono::seconds stall_timeout{30};
  std::uint64_t max_bytes = 1024 * 1024;
};

struct FetchRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent;
  // PEM certificates trusted instead of the system's store; empty: the system's store.
  std::string ca_pem;
  FetchLimits limits;
  // After each chunk: its length and the total the reply announced, if it did.
  std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
};

struct FetchResult {
  int status = 0;
  std::string body;  // empty when the status is outside 200..299 (such bodies are not read)
};

// Fails for transport errors (including a body shorter than announced, the size cap and the
// time limits). A reply outside 200..299 is not an error here: the caller names it.
[[nodiscard]] tl::expected<FetchResult, std::string> https_get(const FetchRequest& request);

}  // namespace platform::updater
