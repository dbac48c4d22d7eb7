#pragma once
// What the PDF conversion's requests read of the configuration, gathered once so that tests can
// point them at loopback peers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/config.h"

namespace tomeweave::services::pdf_services {

inline constexpr std::uint64_t kMaxOcrAnswerBytes = 256ull << 20;

struct PdfServiceSettings {
  std::string cloud_base;   // [auth] landing_root, every trailing "/" removed
  std::string bridge_base;  // [pdf] ocr_bridge_url, the same
  bool include_images = false;
  std::uint64_t http_request_timeout = 0;  // seconds
  std::uint64_t file_upload_timeout = 0;   // seconds
  std::uint64_t download_expires_seconds = 0;
  // The most an OCR answer may hold: every page's Markdown and its pictures in Base64. Past it
  // the answer is refused (as soon as it announces more), and the user converts fewer pages at
  // once: the step holds about twice the answer while it works.
  std::uint64_t max_answer_bytes = kMaxOcrAnswerBytes;
  // Asked afresh for every request that carries it; nullopt leaves the header out.
  std::function<std::optional<std::string>()> device_id;
};

PdfServiceSettings settings_from(const infrastructure::config::AppConfig& config);

std::string trim_trailing_slashes(std::string_view url);

// The URL without its query and fragment: a presigned URL's query is its signature.
std::string without_query(std::string_view url);
// The text with the query of every http(s) URL in it removed.
std::string redact_url_queries(std::string_view text);

}  // namespace tomeweave::services::pdf_services
