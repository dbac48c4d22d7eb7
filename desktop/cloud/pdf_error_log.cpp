/*
 * Sends a JSON report of a failed PDF conversion to the cloud service. report_pdf_error moves its
 * inputs into a task on the global runtime; the task calls send_report, which redacts the message,
 * posts it and returns nullopt or a short reason, and that reason goes to the debug log. Redaction
 * removes URL queries first and then replaces the home folder. Only the error message passes
 * through it: the stage and the kind are sent as given.
 */
#include "cloud/pdf_error_log.h"

#include <fmt/format.h>

#include <utility>

#include "cloud/pdf_services.h"
#include "infrastructure/device_fingerprint.h"
#include "infrastructure/http_client.h"
#include "platform/dirs/dirs.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace tomeweave::services::pdf_error_log {

namespace {

constexpr std::string_view kAppVersion = "1.0.3";
constexpr std::string_view kOs = "linux";
// The reply is only judged by its status; a long body is not worth reading.
constexpr std::size_t kMaxReplyBody = 64 * 1024;

// Tells whether a byte after the home path would make it a longer name. Bytes from 0x80 up belong
// to multi-byte UTF-8 characters and count as well; the cast is needed because char may be signed,
// which would make them negative.
bool continues_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

ReportSettings settings_from(const infrastructure::config::AppConfig& config) {
  ReportSettings settings;
  settings.cloud_base = pdf_services::trim_trailing_slashes(config.auth.landing_root);
  // A fingerprint that cannot be had becomes nullopt, so the report still goes out, with a null
  // device.
  settings.device_id = []() -> std::optional<std::string> {
    auto id = infrastructure::device_fingerprint::get_device_fingerprint();
    if (!id) return std::nullopt;
    return *id;
  };
  settings.home = platform::dirs::system_dirs().home();
  return settings;
}

std::string_view error_kind(AppError::Kind kind) {
  using Kind = AppError::Kind;
  // There is no default label, so compiler warnings for enums can point out a kind that was added
  // but not listed. The return after the switch covers a value that matches no case.
  switch (kind) {
    case Kind::Io:
      return "io";
    case Kind::Request:
      return "curl";
    case Kind::Processing:
      return "processing";
    case Kind::FileOperation:
      return "file";
    case Kind::S3:
      return "s3";
    case Kind::Config:
      return "config";
    case Kind::Base64:
      return "base64";
    case Kind::Json:
      return "json";
    case Kind::NotFound:
      return "not_found";
    case Kind::BadRequest:
      return "bad_request";
    case Kind::Internal:
      return "internal";
    case Kind::Network:
      return "network";
    case Kind::Authentication:
    case Kind::Auth:
      return "auth";
    case Kind::Api:
      return "api";
    case Kind::Parse:
      return "parse";
  }
  return "internal";
}

std::string redact(std::string_view text, const std::optional<std::filesystem::path>& home) {
  std::string out = pdf_services::redact_url_queries(text);
  if (!home) return out;
  // Trailing slashes go so that the folder also matches at the very end of a text, and so that the
  // separator stays: "/home/al/a.pdf" becomes "~/a.pdf".
  std::string folder = home->string();
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  // "/" as home would turn every path into "~".
  if (folder.size() <= 1) return out;
  std::string result;
  result.reserve(out.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t found = out.find(folder, at);
    if (found == std::string::npos) break;
    // The test for the end of the text must come first, since there is no following byte to look
    // at there.
    const std::size_t end = found + folder.size();
    // "/home/al" is not the home folder of "/home/alice".
    const bool whole = end == out.size() || !continues_name(out[end]);
    // With "/home/al" as home, "open /home/al/a.pdf, /home/alice/b" matches twice. After the first
    // match comes "/", so "~" is written; after the second comes "i", so the folder is copied
    // unchanged, giving "open ~/a.pdf, /home/alice/b".
    result.append(out, at, found - at);
    result += whole ? std::string_view("~") : std::string_view(folder);
    // The folder has at least two characters here, so each round moves forward and the loop ends.
    at = end;
  }
  result.append(out, at, std::string::npos);
  return result;
}

// Inside this function the parameter error_kind hides the function of that name, so callers pass
// the finished word.
std::optional<std::string> send_report(const ReportSettings& settings, std::string_view stage,
                                       std::string_view error_kind, std::string_view error_message,
                                       std::optional<std::uint32_t> pdf_pages) {
  auto client = infrastructure::http_client::build_http_client(settings.timeout, true);
  if (!client) return "build client: " + client.error().text();
  std::optional<std::string> device_id;
  if (settings.device_id) device_id = settings.device_id();
  using platform::json::Object;
  using platform::json::Value;
  // An unknown device or page count is written as JSON null, so the report has the same keys each
  // time.
  const std::string body = platform::json::write(Object{
      {"app_version", kAppVersion},
      {"device_id", device_id ? Value(*device_id) : Value()},
      {"error_kind", error_kind},
      {"error_message", redact(error_message, settings.home)},
      {"os", kOs},
      {"pdf_pages", pdf_pages ? Value(*pdf_pages) : Value()},
      {"stage", stage},
  });
  platform::http::Request request;
  request.method = platform::http::Method::Post;
  request.url = settings.cloud_base + "/api/pdf/error-log";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  request.skip_error_body = true;
  request.max_body = kMaxReplyBody;
  auto response = client->send(request);
  // An error without a status means that no status line came, and only that is reported as a send
  // failure. A 200 whose body passes kMaxReplyBody is an error to the client but still counts as
  // accepted here.
  if (!response) {
    // A reply that broke off or ran long after its status line still carries that status.
    if (!response.error().status) return "send: " + response.error().message;
    if (*response.error().status >= 200 && *response.error().status <= 299) return std::nullopt;
    return "status " + platform::http::status_text(*response.error().status);
  }
  if (response->ok()) return std::nullopt;
  return "status " + platform::http::status_text(response->status);
}

void report_pdf_error(ReportSettings settings, std::string_view stage, std::string_view error_kind,
                      std::string error_message, std::optional<std::uint32_t> pdf_pages) {
  // The task can outlive the caller, so it owns everything it uses: the two views are copied into
  // strings, since the text behind them may be gone by the time it runs.
  platform::runtime::Runtime::global().spawn(
      [settings = std::move(settings), stage = std::string(stage), kind = std::string(error_kind),
       message = std::move(error_message), pdf_pages] {
        auto failure = send_report(settings, stage, kind, message, pdf_pages);
        if (failure)
          platform::log::debug(kLogTarget, "PDF error log upload failed (ignored): {}", *failure);
      });
}

}  // namespace tomeweave::services::pdf_error_log
