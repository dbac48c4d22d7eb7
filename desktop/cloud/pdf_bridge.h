/*
 * Declares the wire records of the two exchanges and the steps that use them.
 * perform_pdf_ocr_via_bridge calls request_token, hands the token to call_bridge, and that passes
 * the status and body to read_ocr_answer. The steps can also be called one by one with a client of
 * the caller's choice. Failures travel in the AppResult, and the first one ends the chain.
 */
#pragma once
// The OCR of an uploaded PDF: a job token from the cloud service, then the OCR bridge reads the
// chosen pages and answers Markdown and images per page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/ocr_records.h"
#include "cloud/pdf_services.h"
#include "infrastructure/error.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace tomeweave::services::pdf_bridge {

constexpr std::string_view kLogTarget = "tomeweave::services::pdf_bridge";

// What a granted token request carries; request_token hands on only the token itself.
struct WorkerTokenData {
  std::string token;
  std::uint64_t expires_at = 0;
  std::uint64_t issued_at = 0;
  std::string nonce;
  std::string algorithm;
};

// The flag starts as false, so an envelope counts as a success only when the reply says so. The
// data is optional because a refusal has none; a success without it is turned into an api error.
struct WorkerApiEnvelope {
  bool success = false;
  std::optional<WorkerTokenData> data;
  std::optional<std::string> error;
  std::optional<std::string> message;
};

// Owns copies of the URL and the page list, so it does not depend on the caller's views while it
// is written out as JSON.
struct BridgeOcrRequest {
  std::string resource_url;
  std::vector<std::uint32_t> pages;
  bool include_images = false;
  std::string model;
};

// Has no message field, unlike the token envelope, so a refusal is described by its error text or
// else by the HTTP status.
struct BridgeApiEnvelope {
  bool success = false;
  std::optional<pdf::mistral_ocr::MistralOcrResponse> data;
  std::optional<std::string> error;
};

// Tag<WorkerTokenData> brings the record's namespace into argument-dependent lookup, so this
// overload can be found from the JSON library as long as it stays in the same namespace as the
// record.
constexpr auto json_record(platform::json::Tag<WorkerTokenData>) {
  using platform::json::field;
  using R = WorkerTokenData;
  return platform::json::record<R>("WorkerTokenData", field("token", &R::token),
                                   field("expires_at", &R::expires_at),
                                   field("issued_at", &R::issued_at), field("nonce", &R::nonce),
                                   field("algorithm", &R::algorithm));
}

constexpr auto json_record(platform::json::Tag<WorkerApiEnvelope>) {
  using platform::json::field;
  using R = WorkerApiEnvelope;
  return platform::json::record<R>("WorkerApiEnvelope", field("success", &R::success),
                                   field("data", &R::data), field("error", &R::error),
                                   field("message", &R::message));
}

constexpr auto json_record(platform::json::Tag<BridgeOcrRequest>) {
  using platform::json::field;
  using R = BridgeOcrRequest;
  return platform::json::record<R>(
      "BridgeOcrRequest", field("resource_url", &R::resource_url), field("pages", &R::pages),
      field("include_images", &R::include_images), field("model", &R::model));
}

constexpr auto json_record(platform::json::Tag<BridgeApiEnvelope>) {
  using platform::json::field;
  using R = BridgeApiEnvelope;
  return platform::json::record<R>("BridgeApiEnvelope", field("success", &R::success),
                                   field("data", &R::data), field("error", &R::error));
}

// Without an access token the request is sent with no Authorization header at all. The page
// numbers are passed on as given, with no sorting or removal of duplicates.
[[nodiscard]] AppResult<std::string> request_token(const platform::http::Client& client,
                                                   const pdf_services::PdfServiceSettings& settings,
                                                   std::string_view download_url,
                                                   const std::vector<std::uint32_t>& pages,
                                                   const std::optional<std::string>& access_token);

// The job token is sent as the Bearer credential in place of the user's access token. The answer
// may hold at most settings.max_answer_bytes; a larger one is returned as a network error.
[[nodiscard]] AppResult<pdf::mistral_ocr::MistralOcrResponse> call_bridge(
    const platform::http::Client& client, const pdf_services::PdfServiceSettings& settings,
    std::string_view download_url, const std::vector<std::uint32_t>& pages,
    std::string_view job_token);

// The bridge's answer body with its status: the reply record, or the failure the bridge call
// gives for it.
[[nodiscard]] AppResult<pdf::mistral_ocr::MistralOcrResponse> read_ocr_answer(int status,
                                                                              std::string text);

// The token, then the bridge call, each on its own client with the request time limit.
[[nodiscard]] AppResult<pdf::mistral_ocr::MistralOcrResponse> perform_pdf_ocr_via_bridge(
    const pdf_services::PdfServiceSettings& settings, std::string_view download_url,
    const std::vector<std::uint32_t>& pages, const std::optional<std::string>& access_token);

}  // namespace tomeweave::services::pdf_bridge
