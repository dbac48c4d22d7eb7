/*
 * Gathers the service addresses, limits and device lookup from the configuration into one settings
 * value, and provides the URL helpers for it: one trims base addresses so that a path starting
 * with "/" can be appended, the others drop queries.
 */
#include "cloud/pdf_services.h"

#include "infrastructure/device_fingerprint.h"
#include "platform/regex/regex.h"

namespace tomeweave::services::pdf_services {

// The answer limit is not read from the configuration and keeps its default of 256 MiB.
PdfServiceSettings settings_from(const infrastructure::config::AppConfig& config) {
  PdfServiceSettings settings;
  settings.cloud_base = trim_trailing_slashes(config.auth.landing_root);
  settings.bridge_base = trim_trailing_slashes(config.pdf.ocr_bridge_url);
  settings.include_images = config.pdf.include_images;
  settings.http_request_timeout = config.timeouts.http_request_timeout;
  settings.file_upload_timeout = config.timeouts.file_upload_timeout;
  settings.download_expires_seconds = config.presigned_url.download_expires_seconds;
  settings.device_id = []() -> std::optional<std::string> {
    auto id = infrastructure::device_fingerprint::get_device_fingerprint();
    if (!id) return std::nullopt;
    return *id;
  };
  return settings;
}

std::string trim_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string without_query(std::string_view url) {
  // With neither character present the search gives npos, and substr then keeps the whole URL.
  return std::string(url.substr(0, url.find_first_of("?#")));
}

std::string redact_url_queries(std::string_view text) {
  // Compiled once, on first use. Group 1 ends before the first "?" or "#", and the match runs on
  // to whitespace, a quote or an angle bracket, so putting back "$1" drops just the tail.
  static const auto url =
      platform::regex::Regex::fixed(R"((?i)(https?://[^\s?#"'<>]*)[?#][^\s"'<>]*)");
  return url.replace_all(text, std::string_view("$1"));
}

}  // namespace tomeweave::services::pdf_services
