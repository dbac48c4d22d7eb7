/*
 * Builds and sends the HTTP requests of WorkerClient and turns transport failures into AppError
 * values. create() fixes the base URL, the optional device id and the HTTP client, and the const
 * request methods only read them afterwards. Requests with a JSON body go through send_json_raw,
 * which keeps the transport's own error so that its callers can choose how to treat it, while get
 * builds its URL itself. Responses are handed back without a look at their status; send_request in
 * the header judges them and takes its fallback error text from http_status_error.
 */
#include "services/worker_client.h"

#include <fmt/format.h>

#include "infrastructure/config.h"
#include "infrastructure/device_fingerprint.h"
#include "infrastructure/http_client.h"
#include "platform/log/log.h"

namespace tomeweave::services::worker_client {
namespace {
constexpr std::string_view kLogTarget = "tomeweave::services::worker_client";

std::string network_text(const platform::http::Error& error) { return error.message; }

// Works byte by byte, so a multi-byte UTF-8 character becomes one escape per byte: a space (0x20)
// gives "%20" and "é" (0xC3 0xA9) gives "%C3%A9". The loop variable must stay unsigned, or bytes
// from 0x80 up could turn negative and index outside kHex.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
}  // namespace

AppResult<WorkerClient> WorkerClient::create() {
  auto client = infrastructure::http_client::build_http_client(std::chrono::seconds(30), true);
  if (!client) return tl::unexpected(std::move(client.error()));
  std::string base_url = infrastructure::config::CONFIG.get().auth.landing_root;
  std::optional<std::string> device_id;
  if (auto id = infrastructure::device_fingerprint::get_device_fingerprint()) {
    // The id is logged before the move below, which may leave the string empty.
    platform::log::info(kLogTarget, "当前设备 ID: {}", *id);
    device_id = std::move(*id);
  } else {
    platform::log::warn(kLogTarget, "Failed to generate device fingerprint: {}", id.error().text());
  }
  return WorkerClient(std::move(base_url), std::move(device_id), std::move(*client));
}

// The service's own error text wins. An envelope without one yields the status alone, which keeps
// raw JSON out of the message, and any other body, such as an HTML page, is appended whole.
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
    // Replaces a "device_id" the caller may have set, and writes null when there is no id, whereas
    // the header is then left out. Passing false for with_device_id drops only this field; the
    // header still goes out.
    body.insert_or_assign(
        "device_id", device_id_ ? platform::json::Value(*device_id_) : platform::json::Value());
  }
  platform::http::Request request;
  request.method = method;
  // Plain joining: no slash is added, so the path must bring its leading one.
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
  // The first pair gets '?' and later ones '&', so {q: "a b"}, {page: "2"} ends the URL in
  // "?q=a%20b&page=2" and an empty query adds nothing. The path itself is not encoded and must not
  // already hold a '?'.
  char separator = '?';
  for (const auto& [key, value] : query) {
    url += separator;
    url += percent_encode(key) + "=" + percent_encode(value);
    separator = '&';
  }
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
    // This is why the raw variant is called: send_json would have folded this kind into a general
    // network error. There is no response object here, hence the return before the trace line that
    // reads the status.
    if (response.error().kind == platform::http::ErrorKind::BodyRead) return {};
    return tl::unexpected(AppError::network(network_text(response.error())));
  }
  platform::log::trace(kLogTarget, "Usage event '{}' answered with {}", event_type,
                       response->status);
  return {};
}

}  // namespace tomeweave::services::worker_client
