#include "cloud/worker_client.h"

#include <fmt/format.h>

#include "infrastructure/config.h"
#include "infrastructure/device_fingerprint.h"
#include "infrastructure/http_client.h"
#include "platform/crypto/crypto.h"
#include "platform/log/log.h"

namespace tomeweave::services::worker_client {
namespace {
constexpr std::string_view kLogTarget = "tomeweave::services::worker_client";

std::string network_text(const platform::http::Error& error) { return error.message; }

}  // namespace

AppResult<WorkerClient> WorkerClient::create(const infrastructure::config::AppConfig& config) {
  auto client = infrastructure::http_client::build_http_client(std::chrono::seconds(30), true);
  if (!client) return tl::unexpected(std::move(client.error()));
  std::string base_url = config.auth.landing_root;
  std::optional<std::string> device_id;
  if (auto id = infrastructure::device_fingerprint::get_device_fingerprint()) {
    platform::log::info(kLogTarget, "当前设备 ID: {}", *id);
    device_id = std::move(*id);
  } else {
    platform::log::warn(kLogTarget, "Failed to generate device fingerprint: {}", id.error().text());
  }
  return WorkerClient(std::move(base_url), std::move(device_id), std::move(*client));
}

std::string http_status_error(int status, std::string_view body, bool body_is_envelope,
                              const std::optional<std::string>& error) {
  if (error) return *error;
  if (body_is_envelope) return fmt::format("HTTP {}", platform::http::status_text(status));
  return fmt::format("HTTP {}: {}", platform::http::status_text(status), body);
}

platform::http::Headers WorkerClient::device_headers() const {
  platform::http::Headers headers;
  if (device_id_) headers.emplace_back("X-Device-ID", *device_id_);
  return headers;
}

tl::expected<platform::http::Response, platform::http::Error> WorkerClient::send_json_raw(
    platform::http::Method method, std::string_view path, platform::json::Object body,
    bool with_device_id) const {
  if (with_device_id) {
    body.insert_or_assign(
        "device_id", device_id_ ? platform::json::Value(*device_id_) : platform::json::Value());
  }
  platform::http::Request request;
  request.method = method;
  request.url = base_url_ + std::string(path);
  request.headers.emplace_back("Content-Type", "application/json");
  for (auto& h : device_headers()) request.headers.push_back(std::move(h));
  request.body = platform::json::write(platform::json::Value(std::move(body)), {.sort_keys = true});
  return client_.send(request);
}

AppResult<platform::http::Response> WorkerClient::send_json(platform::http::Method method,
                                                            std::string_view path,
                                                            platform::json::Object body,
                                                            bool with_device_id) const {
  auto response = send_json_raw(method, path, std::move(body), with_device_id);
  if (!response) return tl::unexpected(AppError::network(network_text(response.error())));
  return std::move(*response);
}

AppResult<platform::http::Response> WorkerClient::get(std::string_view path,
                                                      const Query& query) const {
  std::string url = base_url_ + std::string(path);
  if (!query.empty()) url += "?" + platform::http::form_urlencode(query);
  auto response = client_.get(url, device_headers());
  if (!response) return tl::unexpected(AppError::network(network_text(response.error())));
  return std::move(*response);
}

AppResult<void> WorkerClient::report_analytics_event(std::string_view event_type) const {
  platform::json::Object body;
  body.insert_or_assign("event_type", std::string(event_type));
  // The event counts as delivered whatever the service answers, so its reply is not examined;
  // a body that breaks off after the status line is no failure of the event either.
  auto response =
      send_json_raw(platform::http::Method::Post, "/api/analytics/event", std::move(body));
  if (!response) {
    if (response.error().kind == platform::http::ErrorKind::BodyRead) return {};
    return tl::unexpected(AppError::network(network_text(response.error())));
  }
  platform::log::trace(kLogTarget, "Usage event '{}' answered with {}", event_type,
                       response->status);
  return {};
}

AppResult<void> WorkerClient::send_request_without_payload(
    const platform::http::Response& response) {
  auto data = detail::unwrap<platform::json::Value>(response);
  if (!data) return tl::unexpected(std::move(data.error()));
  return {};
}

AppResult<std::string> WorkerClient::request_magic_link(std::string_view email) const {
  auto bytes = platform::crypto::random_bytes(32);
  if (!bytes)
    return tl::unexpected(AppError::internal("Failed to generate token: " + bytes.error()));
  std::string token = platform::crypto::to_hex(*bytes);
  platform::json::Object body;
  body.insert_or_assign("email", std::string(email));
  body.insert_or_assign("token", token);
  // The device travels only in the header here: the service ties the link to the address.
  auto response = send_json(platform::http::Method::Post, "/api/auth/magic-link/request",
                            std::move(body), false);
  if (!response) return tl::unexpected(std::move(response.error()));
  auto ack = send_request<AckData>(*response);
  if (!ack) return tl::unexpected(std::move(ack.error()));
  return token;
}

AppResult<std::string> WorkerClient::check_magic_link_status(std::string_view token) const {
  auto response = get("/api/auth/magic-link/status", {{"token", std::string(token)}});
  if (!response) return tl::unexpected(std::move(response.error()));
  auto status = send_request<StatusData>(*response);
  if (!status) return tl::unexpected(std::move(status.error()));
  return std::move(status->status);
}

AppResult<std::optional<std::string>> WorkerClient::get_kindle_settings() const {
  auto response = get("/api/kindle/settings", {{"device_id", device_id_.value_or("")}});
  if (!response) return tl::unexpected(std::move(response.error()));
  auto settings = send_request<KindleSettingsData>(*response);
  if (!settings) return tl::unexpected(std::move(settings.error()));
  return std::move(settings->kindle_email);
}

AppResult<void> WorkerClient::configure_kindle(std::string_view kindle_email) const {
  platform::json::Object body;
  body.insert_or_assign("kindle_email", std::string(kindle_email));
  auto response = send_json(platform::http::Method::Post, "/api/kindle/configure", std::move(body));
  if (!response) return tl::unexpected(std::move(response.error()));
  return send_request_without_payload(*response);
}

AppResult<void> WorkerClient::send_epub_to_kindle(std::string_view epub_base64,
                                                  std::string_view file_name,
                                                  std::string_view book_title) const {
  platform::json::Object body;
  body.insert_or_assign("book_title", std::string(book_title));
  body.insert_or_assign("epub_base64", std::string(epub_base64));
  body.insert_or_assign("file_name", std::string(file_name));
  auto response = send_json(platform::http::Method::Post, "/api/kindle/send", std::move(body));
  if (!response) return tl::unexpected(std::move(response.error()));
  return send_request_without_payload(*response);
}

AppResult<std::vector<RssSubscription>> WorkerClient::list_rss_subscriptions() const {
  auto response = get("/api/rss/subscriptions", {{"device_id", device_id_.value_or("")}});
  if (!response) return tl::unexpected(std::move(response.error()));
  return send_request<std::vector<RssSubscription>>(*response);
}

AppResult<RssSubscription> WorkerClient::add_rss_subscription(
    std::string_view url, const std::optional<std::string>& title, std::string_view frequency,
    std::int32_t schedule_day, bool send_to_kindle) const {
  platform::json::Object body;
  body.insert_or_assign("frequency", std::string(frequency));
  body.insert_or_assign("schedule_day", schedule_day);
  body.insert_or_assign("send_to_kindle", send_to_kindle);
  body.insert_or_assign("title", title ? platform::json::Value(*title) : platform::json::Value());
  body.insert_or_assign("url", std::string(url));
  auto response =
      send_json(platform::http::Method::Post, "/api/rss/subscriptions", std::move(body));
  if (!response) return tl::unexpected(std::move(response.error()));
  return send_request<RssSubscription>(*response);
}

AppResult<void> WorkerClient::update_rss_subscription(std::int64_t id, std::string_view frequency,
                                                      std::int32_t schedule_day,
                                                      bool send_to_kindle) const {
  platform::json::Object body;
  body.insert_or_assign("frequency", std::string(frequency));
  body.insert_or_assign("schedule_day", schedule_day);
  body.insert_or_assign("send_to_kindle", send_to_kindle);
  auto response = send_json(platform::http::Method::Patch,
                            fmt::format("/api/rss/subscriptions/{}", id), std::move(body));
  if (!response) return tl::unexpected(std::move(response.error()));
  return send_request_without_payload(*response);
}

AppResult<void> WorkerClient::remove_rss_subscription(std::int64_t id) const {
  auto response = send_json(platform::http::Method::Delete,
                            fmt::format("/api/rss/subscriptions/{}", id), platform::json::Object{});
  if (!response) return tl::unexpected(std::move(response.error()));
  return send_request_without_payload(*response);
}

}  // namespace tomeweave::services::worker_client
