#include "infrastructure/config.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <vector>

#include "infrastructure/files.h"
#include "platform/toml/toml.h"

namespace tomeweave::infrastructure::config {

namespace fs = std::filesystem;
using platform::toml::RecordReader;
using platform::toml::Value;
using Status = tl::expected<void, std::string>;

ConfigCell CONFIG;

namespace {

constexpr std::string_view kDefaultConfig =
    "[epub]\n"
    "include_toc = true\n"
    "toc_depth = 1\n"
    "\n"
    "[storage]\n"
    "temp_dir = \"temp\"\n"
    "\n"
    "[logging]\n"
    "level = \"info\"\n"
    "\n"
    "[timeouts]\n"
    "http_request_timeout = 300\n"
    "url_fetch_timeout = 30\n"
    "file_upload_timeout = 120\n"
    "file_download_timeout = 120\n"
    "\n"
    "[debug]\n"
    "keep_temp_files = false\n"
    "\n"
    "[auth]\n"
    "landing_root = \"https://cloud.tomeweave.app\"\n"
    "\n"
    "[pdf]\n"
    "ocr_bridge_url = \"https://ocr.tomeweave.app\"\n"
    "include_images = true\n"
    "\n"
    "[pdf.post_processor]\n"
    "llm_api_endpoint = \"https://ocr.tomeweave.app/api/pdf/post-process\"\n"
    "max_tokens = 4096\n"
    "temperature = 0.1\n"
    "enable_content_cleaning = true\n"
    "enable_heading_correction = true\n"
    "\n"
    "[presigned_url]\n"
    "upload_expires_seconds = 3600\n"
    "download_expires_seconds = 3600\n";

// Each expansion gets its own name: the checks nest inside lambdas that also use them.
#define TW_CAT_INNER(a, b) a##b
#define TW_CAT(a, b) TW_CAT_INNER(a, b)
// `name` is a declared name, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TW_TRY_NAMED(name, expr)                \
  do {                                          \
    if (auto name = (expr); !name) return name; \
  } while (false)
// NOLINTEND(bugprone-macro-parentheses)
#define TW_TRY(expr) TW_TRY_NAMED(TW_CAT(tw_status_, __COUNTER__), expr)

// Opens a nested record and hands its reader to `fill`, then reports its first missing field.
template <typename Fill>
auto nested(std::string_view record, std::size_t field_count, Fill fill) {
  return [record, field_count, fill](const Value& value, std::string path,
                                     const std::string& file) -> Status {
    auto reader = RecordReader::open(value, record, field_count, std::move(path), file);
    if (!reader) return tl::unexpected(reader.error());
    TW_TRY(fill(*reader));
    return reader->finish();
  };
}

// A record of one field.
template <typename T>
auto single(std::string_view record, std::string_view key, T& member) {
  return nested(record, 1, [key, &member](RecordReader& t) { return t.read(key, member); });
}

Status read_app_config(const Value& root, const std::string& file, AppConfig& c) {
  auto reader = RecordReader::open(root, "AppConfig", 8, "", file);
  if (!reader) return tl::unexpected(reader.error());
  auto& r = *reader;
  TW_TRY(r.read_record("epub", nested("EpubConfig", 2, [&](RecordReader& t) -> Status {
                         TW_TRY(t.read("include_toc", c.epub.include_toc));
                         return t.read("toc_depth", c.epub.toc_depth);
                       })));
  TW_TRY(r.read_record("storage", single("StorageConfig", "temp_dir", c.storage.temp_dir)));
  TW_TRY(r.read_record("logging", single("LoggingConfig", "level", c.logging.level)));
  TW_TRY(r.read_record("timeouts", nested("TimeoutConfig", 4, [&](RecordReader& t) -> Status {
                         TW_TRY(t.read("http_request_timeout", c.timeouts.http_request_timeout));
                         TW_TRY(t.read("url_fetch_timeout", c.timeouts.url_fetch_timeout));
                         TW_TRY(t.read("file_upload_timeout", c.timeouts.file_upload_timeout));
                         return t.read("file_download_timeout", c.timeouts.file_download_timeout);
                       })));
  TW_TRY(r.read_record("debug", single("DebugConfig", "keep_temp_files", c.debug.keep_temp_files)));
  TW_TRY(r.read_record("auth", single("AuthConfig", "landing_root", c.auth.landing_root)));
  auto& pp = c.pdf.post_processor;
  const auto post_processor = nested("PostProcessorConfig", 5, [&](RecordReader& t) -> Status {
    TW_TRY(t.read("llm_api_endpoint", pp.llm_api_endpoint));
    TW_TRY(t.read("max_tokens", pp.max_tokens));
    TW_TRY(t.read("temperature", pp.temperature));
    TW_TRY(t.read("enable_content_cleaning", pp.enable_content_cleaning));
    return t.read("enable_heading_correction", pp.enable_heading_correction);
  });
  TW_TRY(r.read_record("pdf", nested("PdfConfig", 3, [&](RecordReader& t) -> Status {
                         TW_TRY(t.read_record("post_processor", post_processor));
                         TW_TRY(t.read("ocr_bridge_url", c.pdf.ocr_bridge_url));
                         return t.read("include_images", c.pdf.include_images);
                       })));
  TW_TRY(r.read_record(
      "presigned_url", nested("PresignedUrlConfig", 2, [&](RecordReader& t) -> Status {
        TW_TRY(t.read("upload_expires_seconds", c.presigned_url.upload_expires_seconds));
        return t.read("download_expires_seconds", c.presigned_url.download_expires_seconds);
      })));
  return r.finish();
}

bool status_readable(const fs::path& p) {
  std::error_code ec;
  const auto s = fs::status(p, ec);
  return !ec && s.type() != fs::file_type::not_found;
}

void say(std::ostream& console, std::string_view line) {
  console << line << '\n';
  console.flush();
}

std::vector<fs::path> candidates(const platform::dirs::Dirs& dirs, std::ostream& console,
                                 const InitOptions& options) {
  std::vector<fs::path> out;
  if (options.search_working_folder) {
    if (auto cwd = dirs.current_dir()) {
      out.push_back(*cwd / kConfigFileName);
      say(console, fmt::format("🔍 Checking CWD: {}", out.back().string()));
      out.push_back(*cwd / kDevSubfolder / kConfigFileName);
      say(console, fmt::format("🔍 Checking {}: {}", kDevSubfolder, out.back().string()));
    } else {
      say(console, "❌ Cannot get current working directory");
    }
  }
  if (auto exe = dirs.executable()) {
    say(console, fmt::format("🔍 Executable path: {}", exe->string()));
    if (exe->has_parent_path() && exe->parent_path() != *exe) {
      const fs::path x = exe->parent_path();
      say(console, fmt::format("🔍 Exe directory: {}", x.string()));
      if (x.has_parent_path() && x.parent_path() != x) {
        const fs::path p = x.parent_path();
        say(console, fmt::format("🔍 Parent directory: {}", p.string()));
        if (p.has_parent_path() && p.parent_path() != p) {
          out.push_back(p.parent_path() / kConfigFileName);
          say(console, fmt::format("🔍 Checking grandparent: {}", out.back().string()));
        }
      }
    }
  } else {
    say(console, "❌ Cannot get executable path");
  }
  if (auto exe = dirs.executable(); exe && exe->has_parent_path()) {
    const fs::path x = exe->parent_path();
    out.push_back(x / kConfigFileName);
    say(console, fmt::format("🔍 Checking exe dir: {}", out.back().string()));
    out.push_back(x / "../Resources/config.toml");
    say(console, fmt::format("🔍 Checking Resources: {}", out.back().string()));
  }
  return out;
}

Status ensure_config_file(const platform::dirs::Dirs& dirs, std::ostream& console,
                          const InitOptions& options) {
  const auto data_dir = dirs.data_dir();
  if (!data_dir) {
    say(console, "⚠️  Cannot determine data directory, skipping config copy");
    return {};
  }
  const fs::path target = *data_dir / kConfigFileName;
  say(console, fmt::format("🎯 Target config path: {}", target.string()));
  if (status_readable(target)) {
    say(console, fmt::format("✅ Config file already exists at: {}", target.string()));
    return {};
  }
  say(console, "🔍 Config file not found at target location, searching for source...");
  say(console, fmt::format("📁 Creating parent directory: {}", target.parent_path().string()));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return tl::unexpected(fmt::format("Cannot create config directory: {}", ec.message()));

  const auto paths = candidates(dirs, console, options);
  say(console, fmt::format("🔍 Total paths to check: {}", paths.size()));
  for (const auto& candidate : paths) {
    const bool exists = status_readable(candidate);
    say(console, fmt::format("🔍 Testing path: {} - exists: {}", candidate.string(), exists));
    if (!exists) continue;
    say(console, fmt::format("✅ Found source config file at: {}", candidate.string()));
    say(console,
        fmt::format("📋 Copying config from {} to {}", candidate.string(), target.string()));
    if (auto copied = files::copy_atomically(candidate, target); !copied) {
      return tl::unexpected(
          fmt::format("Failed to copy config file: {}", copied.error().message()));
    }
    say(console, "✅ Config file copied successfully");
    return {};
  }
  say(console, "❌ No source config file found in any location");
  say(console, "🔨 No source config file found, generating default configuration...");
  if (auto written = files::write_atomically(target, kDefaultConfig); !written) {
    return tl::unexpected(
        fmt::format("Failed to generate default config: {}", written.error().message()));
  }
  say(console, "✅ Default config file generated successfully");
  return {};
}

}  // namespace

std::string_view default_config_text() { return kDefaultConfig; }

tl::expected<AppConfig, std::string> parse_config(std::string_view document, const fs::path& file) {
  auto root = platform::toml::parse(document);
  if (!root) return tl::unexpected(fmt::format("{} in {}", root.error(), file.string()));
  AppConfig config;
  if (auto read = read_app_config(*root, file.string(), config); !read) {
    return tl::unexpected(read.error());
  }
  return config;
}

tl::expected<AppConfig, std::string> load_config_file(const fs::path& file) {
  auto text = files::read_file(file);
  if (!text) {
    return tl::unexpected(fmt::format("configuration file \"{}\" not found: {}", file.string(),
                                      text.error().message()));
  }
  return parse_config(*text, file);
}

platform::log::Level log_level(const AppConfig& config) {
  return platform::log::parse_level(config.logging.level);
}

fs::path resolve_temp_dir(const AppConfig& config, const platform::dirs::Dirs& dirs) {
  fs::path temp_dir(config.storage.temp_dir);
  if (temp_dir.is_absolute()) return temp_dir;
  return dirs.temp() / temp_dir;
}

ConfigCell::~ConfigCell() { delete value_.load(); }

bool ConfigCell::set(AppConfig config) {
  auto* fresh = new AppConfig(std::move(config));
  const AppConfig* expected = nullptr;
  if (!value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return false;
  }
  return true;
}

const AppConfig& ConfigCell::get() const {
  const AppConfig* config = value_.load(std::memory_order_acquire);
  if (config == nullptr) {
    std::fputs("Config not initialized\n", stderr);
    std::abort();
  }
  return *config;
}

tl::expected<void, std::string> init_config(const platform::dirs::Dirs& dirs, std::ostream& console,
                                            const InitOptions& options, ConfigCell& cell) {
  if (auto ensured = ensure_config_file(dirs, console, options); !ensured) return ensured;

  const auto data_dir = dirs.data_dir();
  const std::optional<fs::path> target =
      data_dir ? std::optional<fs::path>(*data_dir / kConfigFileName) : std::nullopt;
  if (!target || !status_readable(*target)) {
    platform::log::warn(kLogTarget, "No config file found in data directory");
    return tl::unexpected(std::string("Configuration file not found in data directory"));
  }
  platform::log::info(kLogTarget, "Found config file at: {}", target->string());
  platform::log::info(kLogTarget, "Loading config from: {}", target->string());
  auto config = load_config_file(*target);
  if (!config) return tl::unexpected(config.error());
  platform::log::info(kLogTarget, "✅ Config loaded successfully");
  platform::log::info(kLogTarget, "🔗 Worker URL: {}", config->auth.landing_root);
  if (!cell.set(std::move(*config))) {
    return tl::unexpected(std::string("Failed to set global config"));
  }
  return {};
}

tl::expected<void, std::string> init_config() {
  InitOptions options;
#ifdef TW_DEV_BUILD
  options.search_working_folder = true;
#endif
  return init_config(platform::dirs::system_dirs(), std::cerr, options, CONFIG);
}

}  // namespace tomeweave::infrastructure::config
