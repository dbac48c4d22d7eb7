#include "cloud/cloudflare_r2.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>

#include "infrastructure/http_client.h"
#include "platform/files/files.h"
#include "platform/log/log.h"

namespace tomeweave::services::cloudflare_r2 {
namespace {

using platform::http::Headers;
using platform::json::Object;

constexpr std::uint64_t kLargeUpload = 104857600;
constexpr std::uint64_t kLargeUploadTimeout = 600;
constexpr std::size_t kChunk = 4096;

Headers cloud_headers(const pdf_services::PdfServiceSettings& settings,
                      const std::optional<std::string>& access_token) {
  Headers headers{{"Content-Type", "application/json"}};
  if (access_token) headers.emplace_back("Authorization", "Bearer " + *access_token);
  if (settings.device_id) {
    if (auto id = settings.device_id()) headers.emplace_back("X-Device-ID", *id);
  }
  return headers;
}

[[nodiscard]] AppResult<WorkerPresignData> presign(const platform::http::Client& client,
                                                   const pdf_services::PdfServiceSettings& settings,
                                                   std::string_view key, std::string_view method,
                                                   const std::optional<std::string>& access_token) {
  const std::string body = platform::json::write(Object{
      {"content_type", "application/pdf"},
      {"expires_in", settings.download_expires_seconds},
      {"key", key},
      {"method", method},
  });
  auto response = client.post(settings.cloud_base + "/api/r2/presign", body,
                              cloud_headers(settings, access_token));
  if (!response) {
    return tl::unexpected(AppError::network(fmt::format("Failed to request presigned URLs ({}): {}",
                                                        method, response.error().message)));
  }
  auto reply = platform::json::from_json<WorkerApiResponse>(response->text());
  if (!reply) {
    return tl::unexpected(
        AppError::parse("Failed to parse presign response: " + reply.error().to_string()));
  }
  if (!response->ok() || !reply->success) {
    if (reply->error) return tl::unexpected(AppError::api(*reply->error));
    if (reply->message) return tl::unexpected(AppError::api(*reply->message));
    return tl::unexpected(
        AppError::api(fmt::format("Worker presign request failed with status {}",
                                  platform::http::status_text(response->status))));
  }
  if (!reply->data) return tl::unexpected(AppError::api("Presign response missing data"));
  return std::move(*reply->data);
}

}  // namespace

std::string format_error_chain(const platform::http::Error& error) { return error.message; }

AppResult<std::string> upload_to_r2(const pdf_services::PdfServiceSettings& settings,
                                    const std::filesystem::path& path, std::string_view key,
                                    const std::optional<std::string>& access_token) {
  std::error_code stat_error;
  const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(path, stat_error));
  if (stat_error) {
    return tl::unexpected(
        AppError::file_operation("Failed to stat file for upload: " + stat_error.message()));
  }
  std::uint64_t timeout = settings.file_upload_timeout;
  if (size > kLargeUpload) {
    timeout = std::max(timeout, kLargeUploadTimeout);
    platform::log::info(kLogTarget, "Large upload detected ({} MB); bumping timeout to {}s",
                        size / 1048576, timeout);
  }
  auto client = infrastructure::http_client::build_http_client(
      std::chrono::seconds(static_cast<std::int64_t>(timeout)), true);
  if (!client) return tl::unexpected(client.error());

  auto put_urls = presign(*client, settings, key, "PUT", access_token);
  if (!put_urls) return tl::unexpected(put_urls.error());
  if (!put_urls->upload_url) {
    return tl::unexpected(AppError::api("Presign response missing upload_url"));
  }
  const std::string& upload_url = *put_urls->upload_url;

  auto file = platform::files::Reader::open(path);
  if (!file) {
    return tl::unexpected(
        AppError::file_operation("Failed to open file for upload: " + file.error().message()));
  }
  platform::http::Request put;
  put.method = platform::http::Method::Put;
  put.url = upload_url;
  put.headers = {{"Content-Type", "application/pdf"}};
  put.body_stream = platform::http::BodyStream{
      size, [&file](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
        auto n = file->read(buffer, std::min(capacity, kChunk));
        if (!n) return std::nullopt;
        return *n;
      }};
  auto response = client->send(put);
  if (!response) {
    // Whatever the client says about the request must not carry the URL's signature.
    return tl::unexpected(
        AppError::network("Failed to upload via presigned URL: " +
                          pdf_services::redact_url_queries(format_error_chain(response.error()))));
  }
  if (!response->ok()) {
    return tl::unexpected(AppError::api(fmt::format(
        "Upload via presigned URL failed with status {}. upload_url={}, body={}",
        platform::http::status_text(response->status), pdf_services::without_query(upload_url),
        pdf_services::redact_url_queries(response->text()))));
  }
  if (put_urls->download_url) return *put_urls->download_url;
  platform::log::info(kLogTarget,
                      "Download URL missing in PUT response, requesting GET presigned URL...");
  auto get_urls = presign(*client, settings, key, "GET", access_token);
  if (!get_urls) return tl::unexpected(get_urls.error());
  if (!get_urls->download_url) {
    return tl::unexpected(
        AppError::api("Presign response missing download_url even after GET request"));
  }
  return *get_urls->download_url;
}

}  // namespace tomeweave::services::cloudflare_r2
