#pragma once
// Web pages to an EPUB: each URL is fetched like a desktop browser would, its main article
// extracted, its images downloaded beside the chapter, and the chapters (failures included, as
// "Failed to fetch" chapters) assembled in list order.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files/files.h"
#include "platform/json/json.h"
#include "platform/url/url.h"
#include "quirewright/config.h"
#include "quirewright/error.h"

namespace quirewright::urls {

struct UrlConversionOptions {
  std::uint64_t max_concurrent_urls = 4;
  std::uint64_t max_concurrent_images = 8;  // carried only: a page always downloads 8 at a time
  std::uint64_t timeout_secs = 60;          // total limit of every request made for a URL
};

enum class UrlConversionStatus { Processing, Success, Failed };
std::string_view status_text(UrlConversionStatus status);  // "processing", "success", "failed"

struct UrlConversionProgress {
  std::uint64_t current = 0;  // position in the caller's list, from 0
  std::uint64_t total = 0;
  std::string url;
  UrlConversionStatus status = UrlConversionStatus::Processing;
  std::optional<std::string> error;  // the failure's display text, with status failed only
};

struct UrlConversionResult {
  std::string url;
  bool success = false;
  std::optional<std::string> error_message;
};

// JSON forms: every key always present, in declaration order, null for an absent optional.
platform::json::Value to_json_value(const UrlConversionProgress& progress);
platform::json::Value to_json_value(const UrlConversionResult& result);
// null for no results, else the array of results in order (the shell's `url_results`).
platform::json::Value url_results_json(const std::optional<std::vector<UrlConversionResult>>& r);

// Called from several worker threads at once; must be thread-safe and return quickly.
using ProgressCallback = std::function<void(UrlConversionProgress)>;

struct UrlConversionOutput {
  std::string epub_path;
  std::string file_name;                     // "<sanitised title>.epub"
  std::vector<UrlConversionResult> results;  // one per URL, in input order
};

[[nodiscard]] Result<UrlConversionOutput> convert_urls_to_epub(const std::vector<std::string>& urls,
                                                               std::string_view title,
                                                               const ConverterConfig& config,
                                                               ProgressCallback progress = nullptr);
[[nodiscard]] Result<UrlConversionOutput> convert_urls_to_epub_with_options(
    const std::vector<std::string>& urls, std::string_view title, const ConverterConfig& config,
    const UrlConversionOptions& options, ProgressCallback progress = nullptr);

// The images of one book by address: each is downloaded once however many pages (or places in a
// page) show it, and a failed download is not tried again for the same book.
class ImageFetches {
 public:
  // The local reference for `address`, from `fetch` when no page asked for it before; a page that
  // asks while another page's download runs waits for that download.
  std::optional<std::string> get(const std::string& address,
                                 const std::function<std::optional<std::string>()>& fetch);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_future<std::optional<std::string>>> fetched_;
};

// One URL to (chapter title, chapter HTML whose downloaded images point into images_dir).
[[nodiscard]] Result<std::pair<std::string, std::string>> process_single_url(
    std::string_view url, const std::filesystem::path& images_dir, std::uint64_t index,
    std::uint64_t timeout_secs, ImageFetches* fetches = nullptr);

// Fetches the page (one retry after 2 s) and extracts its article: (title, article HTML).
[[nodiscard]] Result<std::pair<std::string, std::string>> fetch_and_extract_content(
    std::string_view url, std::uint64_t timeout_secs);

// A page body above this (decoded) fails its page before anything is parsed.
inline constexpr std::size_t kMaxPageBytes = 32 * 1024 * 1024;
// One image above kMaxImageBytes fails, and so does every image past kMaxPageImageBytes in all
// of a page; so does one announcing more pixels than the decoders take.
inline constexpr std::size_t kMaxImageBytes = 20 * 1024 * 1024;
inline constexpr std::size_t kMaxPageImageBytes = 100 * 1024 * 1024;

// Downloads the page's http(s) images, eight at a time, as "url_<index+1>_img_<k+1>.<ext>" and
// points the HTML at them; images that fail keep their remote address. Images on loopback or
// private addresses are fetched only when allowed (the page itself was on such an address).
// With `fetches`, an address another page of the book already fetched is not fetched again.
[[nodiscard]] Result<std::string> download_and_replace_images(
    std::string_view html, const std::filesystem::path& images_dir, std::uint64_t index,
    std::uint64_t timeout_secs, bool allow_private_addresses = false,
    ImageFetches* fetches = nullptr);

// ---- page helpers ----

// The conversion's work folder inside config.temp_dir (made when missing): ".tmp" + six random
// letters or digits, mode 0700, removed with its contents when the handle goes away unless keep()
// was called.
using TempDir = platform::files::TempFolder;
[[nodiscard]] Result<TempDir> create_temp_dir(const ConverterConfig& config);

// Host, or host and path, of a URL; the text unchanged when it is no URL or has no host.
std::string format_url_title(std::string_view url);
// Creates or truncates the file and writes all of html.
[[nodiscard]] Result<void> write_html_to_file(const std::filesystem::path& path,
                                              std::string_view html);
// "jpg", "png", "gif", "svg" or "webp": from the text after the URL's last dot, else from the
// exact Content-Type, else "jpg".
std::string get_image_extension(std::string_view url, std::optional<std::string_view> content_type);
// The first <title> text, trimmed; none when absent or blank.
std::optional<std::string> extract_title_from_html(std::string_view html);
// Rewrites every <img> src to an absolute address resolved against base.
std::string make_image_urls_absolute(std::string_view html, const platform::url::Url& base);

}  // namespace quirewright::urls
