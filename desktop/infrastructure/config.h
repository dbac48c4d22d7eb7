#pragma once
// The maker's configuration: config.toml in the data folder, found, copied or generated on the
// first start and then read once into a write-once, process-wide cell.

#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/dirs/dirs.h"
#include "platform/log/log.h"

namespace tomeweave::pdf::post_processor_config {

// Belongs to the PDF conversion; declared here because the configuration file carries it.
struct PostProcessorConfig {
  std::string llm_api_endpoint;
  std::uint32_t max_tokens = 0;
  float temperature = 0;
  bool enable_content_cleaning = false;
  bool enable_heading_correction = false;
  friend bool operator==(const PostProcessorConfig&, const PostProcessorConfig&) = default;
};

}  // namespace tomeweave::pdf::post_processor_config

namespace tomeweave::infrastructure::config {

using pdf::post_processor_config::PostProcessorConfig;

struct EpubConfig {
  bool include_toc = false;
  std::uint8_t toc_depth = 0;
  friend bool operator==(const EpubConfig&, const EpubConfig&) = default;
};

struct StorageConfig {
  std::string temp_dir;
  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

struct LoggingConfig {
  std::string level;
  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

struct TimeoutConfig {
  std::uint64_t http_request_timeout = 0;
  std::uint64_t url_fetch_timeout = 0;
  std::uint64_t file_upload_timeout = 0;
  std::uint64_t file_download_timeout = 0;
  friend bool operator==(const TimeoutConfig&, const TimeoutConfig&) = default;
};

struct DebugConfig {
  bool keep_temp_files = false;
  friend bool operator==(const DebugConfig&, const DebugConfig&) = default;
};

struct AuthConfig {
  std::string landing_root;
  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

struct PdfConfig {
  PostProcessorConfig post_processor;
  std::string ocr_bridge_url;
  bool include_images = false;
  friend bool operator==(const PdfConfig&, const PdfConfig&) = default;
};

struct PresignedUrlConfig {
  std::uint64_t upload_expires_seconds = 0;
  std::uint64_t download_expires_seconds = 0;
  friend bool operator==(const PresignedUrlConfig&, const PresignedUrlConfig&) = default;
};

struct AppConfig {
  EpubConfig epub;
  StorageConfig storage;
  LoggingConfig logging;
  TimeoutConfig timeouts;
  DebugConfig debug;
  AuthConfig auth;
  PdfConfig pdf;
  PresignedUrlConfig presigned_url;
  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

inline constexpr std::string_view kLogTarget = "tomeweave::infrastructure::config";
inline constexpr std::string_view kConfigFileName = "config.toml";
// The source-tree folder that holds the application's build project; a development build also
// looks for config.toml there.
inline constexpr std::string_view kDevSubfolder = "desktop";

// The text written when no config.toml can be found anywhere.
std::string_view default_config_text();

// Reads a document into the record; `file` is named in the error texts.
[[nodiscard]] tl::expected<AppConfig, std::string> parse_config(std::string_view document,
                                                                const std::filesystem::path& file);
[[nodiscard]] tl::expected<AppConfig, std::string> load_config_file(
    const std::filesystem::path& file);

// The log level the configuration selects: "error", "warn", "debug", "trace" in any case, else
// info.
platform::log::Level log_level(const AppConfig& config);
// [storage] temp_dir: an absolute path as written, a relative one inside the system's
// temporary folder.
std::filesystem::path resolve_temp_dir(const AppConfig& config, const platform::dirs::Dirs& dirs);

// The write-once cell every reader takes the configuration from.
class ConfigCell {
 public:
  ConfigCell() = default;
  ConfigCell(const ConfigCell&) = delete;
  ConfigCell& operator=(const ConfigCell&) = delete;
  ~ConfigCell();

  // False, keeping the first record, when the cell is already filled.
  [[nodiscard]] bool set(AppConfig config);
  bool is_set() const { return value_.load(std::memory_order_acquire) != nullptr; }
  // Reading an empty cell is a programming error: aborts with "Config not initialized".
  const AppConfig& get() const;

 private:
  std::atomic<const AppConfig*> value_{nullptr};
};

extern ConfigCell CONFIG;

struct InitOptions {
  // The working folder and its development sub-folder are copy sources only in development
  // builds: a config.toml planted wherever the program is started could otherwise redirect
  // the account traffic for good.
  bool search_working_folder = false;
};

// Makes sure config.toml exists in the data folder (reporting each step on `console`), loads it
// and stores it in `cell`. The error is the text start-up prints.
[[nodiscard]] tl::expected<void, std::string> init_config(const platform::dirs::Dirs& dirs,
                                                          std::ostream& console,
                                                          const InitOptions& options,
                                                          ConfigCell& cell);
// The same for the process: system folders, standard error, the build's search rule, CONFIG.
[[nodiscard]] tl::expected<void, std::string> init_config();

}  // namespace tomeweave::infrastructure::config
