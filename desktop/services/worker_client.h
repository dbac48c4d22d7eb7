#pragma once
// The client of the maker's cloud service. Every request has one form (base URL + path, JSON
// body with alphabetical keys, X-Device-ID header when the device has an id) and every reply
// is unwrapped from the service's envelope by send_request.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/error.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace tomeweave::services::worker_client {

// The service's reply envelope around a payload of type T.
template <typename T>
struct ApiResponse {
  bool success = false;
  std::optional<T> data;
  std::optional<std::string> error;
  std::optional<std::string> message;
};

template <typename T>
constexpr auto json_record(platform::json::Tag<ApiResponse<T>>) {
  using platform::json::field;
  return platform::json::record<ApiResponse<T>>(
      "ApiResponse", field("success", &ApiResponse<T>::success),
      field("data", &ApiResponse<T>::data), field("error", &ApiResponse<T>::error),
      field("message", &ApiResponse<T>::message));
}

class WorkerClient {
 public:
  using Query = std::vector<std::pair<std::string, std::string>>;

  WorkerClient(std::string base_url, std::optional<std::string> device_id,
               platform::http::Client client)
      : base_url_(std::move(base_url)),
        device_id_(std::move(device_id)),
        client_(std::move(client)) {}

  // Builds the client from the loaded configuration and the device id; only a failure to
  // build the HTTP client is an error.
  static AppResult<WorkerClient> create();

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& device_id() const { return device_id_; }

  // POST (or another method with a body) of `body` with "device_id" added unless told not to.
  AppResult<platform::http::Response> send_json(platform::http::Method method,
                                                std::string_view path, platform::json::Object body,
                                                bool with_device_id = true) const;
  // GET with query parameters, in order.
  AppResult<platform::http::Response> get(std::string_view path, const Query& query) const;

  // Unwraps one reply into its payload.
  template <typename T>
  static AppResult<T> send_request(const platform::http::Response& response);

  // Fire-and-forget usage event: only a failure to send is an error.
  AppResult<void> report_analytics_event(std::string_view event_type) const;

 private:
  platform::http::Headers device_headers() const;
  tl::expected<platform::http::Response, platform::http::Error> send_json_raw(
      platform::http::Method method, std::string_view path, platform::json::Object body,
      bool with_device_id = true) const;

  std::string base_url_;
  std::optional<std::string> device_id_;
  platform::http::Client client_;
};

// Texts of a reply outside 200..299 and of one that is not an envelope.
std::string http_status_error(int status, std::string_view body, bool body_is_envelope,
                              const std::optional<std::string>& error);

template <typename T>
AppResult<T> WorkerClient::send_request(const platform::http::Response& response) {
  auto envelope = platform::json::from_json<ApiResponse<T>>(response.body);
  if (!response.ok()) {
    if (envelope && envelope->error) return tl::unexpected(AppError::api(*envelope->error));
    return tl::unexpected(AppError::api(
        http_status_error(response.status, response.body, envelope.has_value(), std::nullopt)));
  }
  if (!envelope) {
    return tl::unexpected(AppError::parse("JSON parse error: " + envelope.error().to_string()));
  }
  if (!envelope->success) {
    return tl::unexpected(AppError::api(envelope->error.value_or("Unknown error")));
  }
  if (!envelope->data) return tl::unexpected(AppError::api("No data in response"));
  return std::move(*envelope->data);
}

}  // namespace tomeweave::services::worker_client
