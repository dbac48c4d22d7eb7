#pragma once
// The client of the maker's cloud service. Every request has one form (base URL + path, JSON
// body with alphabetical keys, X-Device-ID header when the device has an id) and every reply
// is unwrapped from the service's envelope by send_request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/config.h"
#include "infrastructure/error.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace tomeweave::services::worker_client {

// The service's reply envelope around a payload of type T.
template <typename T>
struct WorkerReply {
  bool success = false;
  std::optional<T> data;
  std::optional<std::string> error;
  std::optional<std::string> message;
};

// Decoding errors keep calling the envelope ApiResponse, so their texts stay as they were.
template <typename T>
constexpr auto json_record(platform::json::Tag<WorkerReply<T>>) {
  using platform::json::field;
  return platform::json::record<WorkerReply<T>>(
      "ApiResponse", field("success", &WorkerReply<T>::success),
      field("data", &WorkerReply<T>::data), field("error", &WorkerReply<T>::error),
      field("message", &WorkerReply<T>::message));
}

// The acknowledgement of a sign-in request: any object, its members ignored.
struct AckData {};
constexpr auto json_record(platform::json::Tag<AckData>) {
  return platform::json::record<AckData>("AckData");
}

struct StatusData {
  std::string status;
};
constexpr auto json_record(platform::json::Tag<StatusData>) {
  return platform::json::record<StatusData>("StatusData",
                                            platform::json::field("status", &StatusData::status));
}

struct KindleSettingsData {
  std::optional<std::string> kindle_email;
};
constexpr auto json_record(platform::json::Tag<KindleSettingsData>) {
  return platform::json::record<KindleSettingsData>(
      "KindleSettingsData",
      platform::json::field("kindle_email", &KindleSettingsData::kindle_email));
}

// One feed subscription as the service keeps it. `send_to_kindle` is an integer in the
// service's records although requests send it as a boolean.
struct RssSubscription {
  std::int64_t id = 0;
  std::string url;
  std::optional<std::string> title;
  std::string frequency;
  std::int32_t schedule_day = 0;
  std::int32_t send_to_kindle = 0;
  std::optional<std::string> next_run_at;
  std::optional<std::string> last_run_at;

  friend bool operator==(const RssSubscription&, const RssSubscription&) = default;
};
constexpr auto json_record(platform::json::Tag<RssSubscription>) {
  using platform::json::field;
  return platform::json::record<RssSubscription>(
      "RssSubscription", field("id", &RssSubscription::id), field("url", &RssSubscription::url),
      field("title", &RssSubscription::title), field("frequency", &RssSubscription::frequency),
      field("schedule_day", &RssSubscription::schedule_day),
      field("send_to_kindle", &RssSubscription::send_to_kindle),
      field("next_run_at", &RssSubscription::next_run_at),
      field("last_run_at", &RssSubscription::last_run_at));
}

class WorkerClient {
 public:
  using Query = std::vector<std::pair<std::string, std::string>>;

  WorkerClient(std::string base_url, std::optional<std::string> device_id,
               platform::http::Client client)
      : base_url_(std::move(base_url)),
        device_id_(std::move(device_id)),
        client_(std::move(client)) {}

  // Builds the client for the configured service and the device id; only a failure to build
  // the HTTP client is an error.
  [[nodiscard]] static AppResult<WorkerClient> create(
      const infrastructure::config::AppConfig& config);

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& device_id() const { return device_id_; }

  // POST (or another method with a body) of `body` with "device_id" added unless told not to.
  [[nodiscard]] AppResult<platform::http::Response> send_json(platform::http::Method method,
                                                              std::string_view path,
                                                              platform::json::Object body,
                                                              bool with_device_id = true) const;
  // GET with query parameters, in order.
  [[nodiscard]] AppResult<platform::http::Response> get(std::string_view path,
                                                        const Query& query) const;

  // Unwraps one reply into its payload.
  template <typename T>
  [[nodiscard]] static AppResult<T> send_request(const platform::http::Response& response);
  // For operations that answer nothing: every failure of send_request except a missing
  // payload, since a confirmed success without one is still a success.
  [[nodiscard]] static AppResult<void> send_request_without_payload(
      const platform::http::Response& response);

  // Fire-and-forget usage event: only a failure to send is an error.
  [[nodiscard]] AppResult<void> report_analytics_event(std::string_view event_type) const;

  // Asks the service to mail a sign-in link for `email`; gives the fresh one-time token.
  [[nodiscard]] AppResult<std::string> request_magic_link(std::string_view email) const;
  // The service's word for the token's state, unchanged.
  [[nodiscard]] AppResult<std::string> check_magic_link_status(std::string_view token) const;

  // The Kindle address the service holds for this device, if any.
  [[nodiscard]] AppResult<std::optional<std::string>> get_kindle_settings() const;
  [[nodiscard]] AppResult<void> configure_kindle(std::string_view kindle_email) const;
  [[nodiscard]] AppResult<void> send_epub_to_kindle(std::string_view epub_base64,
                                                    std::string_view file_name,
                                                    std::string_view book_title) const;

  [[nodiscard]] AppResult<std::vector<RssSubscription>> list_rss_subscriptions() const;
  [[nodiscard]] AppResult<RssSubscription> add_rss_subscription(
      std::string_view url, const std::optional<std::string>& title, std::string_view frequency,
      std::int32_t schedule_day, bool send_to_kindle) const;
  [[nodiscard]] AppResult<void> update_rss_subscription(std::int64_t id, std::string_view frequency,
                                                        std::int32_t schedule_day,
                                                        bool send_to_kindle) const;
  [[nodiscard]] AppResult<void> remove_rss_subscription(std::int64_t id) const;

 private:
  platform::http::Headers device_headers() const;
  [[nodiscard]] tl::expected<platform::http::Response, platform::http::Error> send_json_raw(
      platform::http::Method method, std::string_view path, platform::json::Object body,
      bool with_device_id = true) const;

  std::string base_url_;
  std::optional<std::string> device_id_;
  platform::http::Client client_;
};

// Texts of a reply outside 200..299 and of one that is not an envelope.
std::string http_status_error(int status, std::string_view body, bool body_is_envelope,
                              const std::optional<std::string>& error);

namespace detail {
// The payload of a reply, absent when the envelope carries none; every other outcome of the
// unwrapping is decided here.
template <typename T>
[[nodiscard]] AppResult<std::optional<T>> unwrap(const platform::http::Response& response) {
  auto envelope = platform::json::from_json<WorkerReply<T>>(response.body);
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
  return std::move(envelope->data);
}
}  // namespace detail

template <typename T>
[[nodiscard]] AppResult<T> WorkerClient::send_request(const platform::http::Response& response) {
  auto data = detail::unwrap<T>(response);
  if (!data) return tl::unexpected(std::move(data.error()));
  if (!*data) return tl::unexpected(AppError::api("No data in response"));
  return std::move(**data);
}

}  // namespace tomeweave::services::worker_client
