#pragma once
// The PDF upload: presigned URLs from the cloud service, then one streamed PUT to object storage.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/pdf_services.h"
#include "infrastructure/error.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace tomeweave::services::cloudflare_r2 {

constexpr std::string_view kLogTarget = "tomeweave::services::cloudflare_r2";

struct WorkerPresignData {
  std::optional<std::string> upload_url;
  std::optional<std::string> download_url;
};

struct WorkerApiResponse {
  bool success = false;
  std::optional<WorkerPresignData> data;
  std::optional<std::string> error;
  std::optional<std::string> message;
};

constexpr auto json_record(platform::json::Tag<WorkerPresignData>) {
  using platform::json::field;
  using R = WorkerPresignData;
  return platform::json::record<R>("WorkerPresignData", field("upload_url", &R::upload_url),
                                   field("download_url", &R::download_url));
}

constexpr auto json_record(platform::json::Tag<WorkerApiResponse>) {
  using platform::json::field;
  using R = WorkerApiResponse;
  return platform::json::record<R>("WorkerApiResponse", field("success", &R::success),
                                   field("data", &R::data), field("error", &R::error),
                                   field("message", &R::message));
}

// The client's error text (our client reports no chain of causes beneath it).
std::string format_error_chain(const platform::http::Error& error);

// Uploads the file under `key` ("pdfs/<uuid>.pdf") and returns its presigned download URL.
[[nodiscard]] AppResult<std::string> upload_to_r2(const pdf_services::PdfServiceSettings& settings,
                                                  const std::filesystem::path& path,
                                                  std::string_view key,
                                                  const std::optional<std::string>& access_token);

}  // namespace tomeweave::services::cloudflare_r2
