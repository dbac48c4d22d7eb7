#pragma once
// A failed PDF conversion is reported to the cloud service's PDF error log in the background:
// the report never delays the reply, and its own failures show only in a debug log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/config.h"
#include "infrastructure/error.h"

namespace tomeweave::services::pdf_error_log {

constexpr std::string_view kLogTarget = "tomeweave::services::pdf_error_log";

struct ReportSettings {
  std::string cloud_base;  // [auth] landing_root, every trailing "/" removed
  // Asked afresh for each report; nullopt sends null.
  std::function<std::optional<std::string>()> device_id;
  // Replaced by "~" in what is sent, so the report names no user's folders.
  std::optional<std::filesystem::path> home;
  std::chrono::milliseconds timeout{5000};
};

// The process's settings: the configuration's cloud service, this device, this user's home.
ReportSettings settings_from(const infrastructure::config::AppConfig& config);

// The word the service files an error kind under ("auth" for both authentication kinds).
std::string_view error_kind(AppError::Kind kind);

// The error text as it leaves the machine: no URL query (a presigned URL's signature) and no
// home folder.
std::string redact(std::string_view text, const std::optional<std::filesystem::path>& home);

// One report, waited for; nullopt when the service took it, else what went wrong.
std::optional<std::string> send_report(const ReportSettings& settings, std::string_view stage,
                                       std::string_view error_kind, std::string_view error_message,
                                       std::optional<std::uint32_t> pdf_pages);

// Starts the report on the process's run time and returns at once; nobody waits for it, not
// even the process's exit.
void report_pdf_error(ReportSettings settings, std::string_view stage, std::string_view error_kind,
                      std::string error_message, std::optional<std::uint32_t> pdf_pages);

}  // namespace tomeweave::services::pdf_error_log
