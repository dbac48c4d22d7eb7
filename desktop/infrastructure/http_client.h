#pragma once
// HTTP clients of the application layer (cloud service, PDF conversion).

#include <chrono>

#include "infrastructure/error.h"
#include "platform/http/http.h"

namespace tomeweave::infrastructure::http_client {

// A client whose every request has `timeout` as its total limit. Without `use_system_proxy`
// it always connects directly, whatever the proxy environment says. TLS verification stays on.
[[nodiscard]] AppResult<platform::http::Client> build_http_client(std::chrono::milliseconds timeout,
                                                                  bool use_system_proxy);

}  // namespace tomeweave::infrastructure::http_client
