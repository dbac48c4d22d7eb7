/*
 * Builds an HTTP client with the given timeout and choice of system proxy, turning the builder's
 * failure text into a Network error for the caller.
 */
#include "infrastructure/http_client.h"

#include <fmt/format.h>

namespace tomeweave::infrastructure::http_client {

AppResult<platform::http::Client> build_http_client(std::chrono::milliseconds timeout,
                                                    bool use_system_proxy) {
  auto client =
      platform::http::ClientBuilder().timeout(timeout).use_system_proxy(use_system_proxy).build();
  if (!client) {
    return tl::unexpected(
        AppError::network(fmt::format("Failed to build HTTP client: {}", client.error())));
  }
  return std::move(*client);
}

}  // namespace tomeweave::infrastructure::http_client
