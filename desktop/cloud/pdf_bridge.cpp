/*
 * Runs OCR on a PDF in two HTTP calls: the first gets a job token from the cloud service, the
 * second presents that token to the bridge and receives the pages. Both calls send the same URL,
 * page list, image flag and model. Each reply is an envelope, and its data counts only when the
 * HTTP status and the success flag both agree. Failed exchanges become network errors, unreadable
 * bodies parse errors and refusals api errors, which carry the service's own text when it gives
 * one.
 */
#include "cloud/pdf_bridge.h"

#include <chrono>

#include "infrastructure/http_client.h"
#include "platform/log/log.h"

namespace tomeweave::services::pdf_bridge {
namespace {

using platform::http::Headers;
using platform::json::Array;
using platform::json::Object;

constexpr std::string_view kModel = "default";

// At most `max_bytes`, never cutting a UTF-8 character.
std::string_view preview(std::string_view text, std::size_t max_bytes) {
  // This return also keeps the loop in bounds: past it, max_bytes is below the size, so text[end]
  // exists.
  if (text.size() <= max_bytes) return text;
  // Continuation bytes have the form 10xxxxxx, so the cut moves back until the first dropped byte
  // starts a character. With the bytes 61 C3 A9 and a limit of 2, text[2] is A9, a continuation,
  // so end becomes 1; C3 stops the loop and only 61 is kept.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

AppResult<std::string> request_token(const platform::http::Client& client,
                                     const pdf_services::PdfServiceSettings& settings,
                                     std::string_view download_url,
                                     const std::vector<std::uint32_t>& pages,
                                     const std::optional<std::string>& access_token) {
  Array page_list;
  for (std::uint32_t page : pages) page_list.emplace_back(page);
  const std::string body = platform::json::write(Object{
      {"include_images", settings.include_images},
      {"model", kModel},
      {"pages", std::move(page_list)},
      {"resource_url", download_url},
  });
  Headers headers{{"Content-Type", "application/json"}};
  if (access_token) headers.emplace_back("Authorization", "Bearer " + *access_token);
  // Calling an empty std::function throws, so it is tested first; a set function may still answer
  // nullopt, and then the header is left out too.
  if (settings.device_id) {
    if (auto id = settings.device_id()) headers.emplace_back("X-Device-ID", *id);
  }
  auto response = client.post(settings.cloud_base + "/api/pdf/token", body, headers);
  if (!response) {
    return tl::unexpected(
        AppError::network("Failed to request PDF token: " + response.error().message));
  }
  // The body is parsed before the status is judged, so that a refusal's own text can be used. An
  // error page that is not the expected JSON therefore shows up as a parse error, without its
  // status.
  auto reply = platform::json::from_json<WorkerApiEnvelope>(response->text());
  if (!reply) {
    return tl::unexpected(
        AppError::parse("Failed to parse PDF token response: " + reply.error().to_string()));
  }
  if (response->ok() && reply->success) {
    if (!reply->data)
      return tl::unexpected(AppError::api("Worker token response missing data field"));
    return std::move(reply->data->token);
  }
  // The error text wins over the message, and the status is named only when both are absent. A 2xx
  // reply with success set to false also comes this way.
  if (reply->error) return tl::unexpected(AppError::api(*reply->error));
  if (reply->message) return tl::unexpected(AppError::api(*reply->message));
  return tl::unexpected(AppError::api(fmt::format("Worker token request failed with status {}",
                                                  platform::http::status_text(response->status))));
}

AppResult<pdf::mistral_ocr::MistralOcrResponse> call_bridge(
    const platform::http::Client& client, const pdf_services::PdfServiceSettings& settings,
    std::string_view download_url, const std::vector<std::uint32_t>& pages,
    std::string_view job_token) {
  const BridgeOcrRequest request{std::string(download_url), pages, settings.include_images,
                                 std::string(kModel)};
  platform::http::Request post;
  post.method = platform::http::Method::Post;
  post.url = settings.bridge_base + "/api/ocr";
  post.headers = {{"Content-Type", "application/json"},
                  {"Authorization", fmt::format("Bearer {}", job_token)}};
  post.body = platform::json::to_json(request);
  // An answer over this limit comes back from the client as a TooLarge error, handled below.
  post.max_body = static_cast<std::size_t>(settings.max_answer_bytes);
  auto response = client.send(post);
  if (!response) {
    const platform::http::Error& error = response.error();
    // These two kinds arise once an answer is already coming in, so the text speaks of reading the
    // response rather than of calling the bridge.
    const bool reading = error.kind == platform::http::ErrorKind::TooLarge ||
                         error.kind == platform::http::ErrorKind::BodyRead;
    return tl::unexpected(AppError::network(
        (reading ? "Failed to read OCR bridge response: " : "Failed to call OCR bridge: ") +
        error.message));
  }
  std::string text = response->text();
  // The answer can be hundreds of megabytes: one copy of it is enough.
  std::string().swap(response->body);
  // The text is cut to 500 bytes before it is redacted, which keeps the pattern's work small on a
  // huge answer. A URL cut inside its query is still redacted, because the pattern accepts a query
  // of any length.
  platform::log::info(kLogTarget, "OCR bridge response status={}, body_len={}, preview={}",
                      response->status, text.size(),
                      pdf_services::redact_url_queries(preview(text, 500)));
  return read_ocr_answer(response->status, std::move(text));
}

AppResult<pdf::mistral_ocr::MistralOcrResponse> read_ocr_answer(int status, std::string text) {
  // In two steps, so that the text, the parsed value and the record are never held all three.
  auto parsed = platform::json::parse_for_record(text);
  // Swapping with a temporary releases the buffer at once, where clear() could keep its capacity.
  std::string().swap(text);
  // A syntax failure is moved into the same result type as a record that does not fit, so the
  // single check below reports both.
  auto reply = parsed ? platform::json::from_parsed_text<BridgeApiEnvelope>(*parsed)
                      : tl::expected<BridgeApiEnvelope, platform::json::Error>(
                            tl::unexpected(std::move(parsed.error())));
  parsed = platform::json::Value();
  if (!reply) {
    return tl::unexpected(
        AppError::parse("Failed to parse OCR bridge response: " + reply.error().to_string()));
  }
  // Only the bare status number is passed in, so the success range is spelled out here.
  if (status >= 200 && status <= 299 && reply->success) {
    if (!reply->data)
      return tl::unexpected(AppError::api("OCR bridge response missing data field"));
    return std::move(*reply->data);
  }
  if (reply->error) return tl::unexpected(AppError::api(*reply->error));
  return tl::unexpected(AppError::api(fmt::format("OCR bridge request failed with status {}",
                                                  platform::http::status_text(status))));
}

AppResult<pdf::mistral_ocr::MistralOcrResponse> perform_pdf_ocr_via_bridge(
    const pdf_services::PdfServiceSettings& settings, std::string_view download_url,
    const std::vector<std::uint32_t>& pages, const std::optional<std::string>& access_token) {
  // Each call gets the whole limit, not a share: with 60 seconds configured, the two together may
  // take up to about 120.
  const auto limit = std::chrono::seconds(static_cast<std::int64_t>(settings.http_request_timeout));
  auto token_client = infrastructure::http_client::build_http_client(limit, true);
  if (!token_client) return tl::unexpected(token_client.error());
  // Built before the token is requested, so a client that cannot be set up fails the job before
  // any request goes out.
  auto bridge_client = infrastructure::http_client::build_http_client(limit, true);
  if (!bridge_client) return tl::unexpected(bridge_client.error());
  auto token = request_token(*token_client, settings, download_url, pages, access_token);
  if (!token) return tl::unexpected(token.error());
  return call_bridge(*bridge_client, settings, download_url, pages, *token);
}

}  // namespace tomeweave::services::pdf_bridge
