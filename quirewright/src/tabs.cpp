#include "quirewright/tabs.h"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <numeric>
#include <span>
#include <system_error>
#include <unordered_map>

#include "chapter_files.h"
#include "epub_generator.h"
#include "image_processor.h"
#include "platform/crypto/crypto.h"
#include "platform/files/files.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/unicode/unicode.h"
#include "quirewright/ebook_processor.h"
#include "text_forms.h"
#include "utils.h"

namespace quirewright::tabs {

namespace {

namespace fs = std::filesystem;

// The book's images, each distinct picture once: occurrences are told apart by the bytes the
// tab sent, so a picture that several tabs (or one tab twice) carry is decoded, converted and
// stored a single time and every occurrence points at the same file.
class ImagePool {
 public:
  // The reference ("images/<name>") for one occurrence; `source` is borrowed for the whole
  // conversion, `decoded` holds the bytes when they had to be decoded from text first.
  std::string add(std::span<const std::uint8_t> source, std::vector<std::uint8_t> decoded,
                  std::string declared_extension, std::string_view prefix) {
    std::span<const std::uint8_t> bytes = decoded.empty() ? source : std::span(decoded);
    std::string digest = platform::crypto::to_hex(platform::crypto::sha256(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    if (auto seen = by_digest_.find(digest); seen != by_digest_.end()) {
      return entries_[seen->second].reference;
    }
    image_processor::PreparedImage prepared =
        image_processor::prepare_image(bytes, std::move(declared_extension));
    Entry entry;
    entry.reference = "images/" + image_processor::stored_image_name(prefix, prepared.extension);
    if (prepared.converted) {
      entry.owned = std::move(*prepared.converted);
    } else if (!decoded.empty()) {
      entry.owned = std::move(decoded);
    } else {
      entry.borrowed = source;
    }
    by_digest_.emplace(std::move(digest), entries_.size());
    entries_.push_back(std::move(entry));
    return entries_.back().reference;
  }

  std::map<std::string, std::span<const std::uint8_t>> book_images() const {
    std::map<std::string, std::span<const std::uint8_t>> images;
    for (const Entry& entry : entries_) images.emplace(entry.reference, entry.bytes());
    return images;
  }

  // The files of a kept working folder, named as the chapters refer to them.
  Result<void> write_to(const fs::path& work_dir) const {
    for (const Entry& entry : entries_) {
      if (auto written = platform::files::write_file(work_dir / entry.reference, entry.bytes());
          !written) {
        return tl::make_unexpected(ConverterError::file(
            fmt::format("Failed to save image locally: {}", written.error().message())));
      }
    }
    return {};
  }

 private:
  struct Entry {
    std::string reference;
    std::vector<std::uint8_t> owned;
    std::span<const std::uint8_t> borrowed;
    std::span<const std::uint8_t> bytes() const { return owned.empty() ? borrowed : owned; }
  };
  std::unordered_map<std::string, std::size_t> by_digest_;
  std::deque<Entry> entries_;
};

// Adds the tab's images to the pool and returns address -> reference for those it could take.
// A failed image is logged and left out, so the page keeps its web address for it.
std::map<std::string, std::string> pool_tab_images(const TabInfo& tab, std::size_t tab_number,
                                                   ImagePool& pool) {
  std::map<std::string, std::string> saved;
  for (std::size_t k = 1; k <= tab.images.size(); ++k) {
    const ImageInfo& image = tab.images[k - 1];
    const std::string prefix = fmt::format("tab_{}_img_{}", tab_number, k);
    if (image.binary_data) {
      if (image.binary_data->empty()) continue;
      std::optional<std::string_view> type;
      if (image.content_type) type = *image.content_type;
      saved[image.url] =
          pool.add(*image.binary_data, {},
                   image_processor::declared_binary_extension(*image.binary_data, type), prefix);
    } else if (image.data && !image.data->empty()) {
      auto decoded = image_processor::decode_image_text(*image.data);
      if (!decoded) {
        platform::log::warn(kLogTarget, "Failed to save base64 image {}: {}", image.url,
                            decoded.error().text());
        continue;
      }
      saved[image.url] =
          pool.add({}, std::move(decoded->first), std::move(decoded->second), prefix);
    }
  }
  return saved;
}

std::string chapter_html(std::size_t n, std::string_view title, std::string_view url,
                         std::string_view content) {
  const std::string href = text_forms::escape_attribute(url);
  return fmt::format(
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "    <meta charset=\"UTF-8\">\n"
      "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "    <title>{0}. {1}</title>\n"
      "</head>\n"
      "<body>\n"
      "    <h1>{0}. {1}</h1>\n"
      "    <p><strong>Source:</strong> <a href=\"{2}\">{2}</a></p>\n"
      "    {3}\n"
      "</body>\n"
      "</html>",
      n, title, href, content);
}

Result<void> write_chapter(const fs::path& path, std::string_view html) {
  auto file = platform::files::File::create(path);
  if (!file) {
    return tl::make_unexpected(ConverterError::file(
        fmt::format("Failed to create HTML file: {}", file.error().message())));
  }
  auto written = file->write(html);
  if (written) written = file->close();
  if (!written) {
    return tl::make_unexpected(ConverterError::file(
        fmt::format("Failed to write HTML file: {}", written.error().message())));
  }
  return {};
}

}  // namespace

Result<std::pair<std::string, std::string>> convert_tabs_to_epub(const std::vector<TabInfo>& tabs,
                                                                 std::string_view title,
                                                                 const ConverterConfig& config) {
  std::vector<const TabInfo*> chosen;
  chosen.reserve(tabs.size());
  for (const TabInfo& tab : tabs) chosen.push_back(&tab);
  return convert_chosen_tabs_to_epub(chosen, title, config);
}

Result<std::pair<std::string, std::string>> convert_chosen_tabs_to_epub(
    const std::vector<const TabInfo*>& tabs, std::string_view title,
    const ConverterConfig& config) {
  platform::log::info(kLogTarget, "Starting tabs to EPUB conversion: {} tabs, title: '{}'",
                      tabs.size(), title);
  std::error_code ec;
  fs::create_directories(config.temp_dir, ec);
  if (ec) return tl::make_unexpected(ConverterError::io(ec));

  // From here on every early return removes the working folder.
  auto work = platform::files::TempFolder::create(config.temp_dir);
  if (!work) return tl::make_unexpected(ConverterError::io(work.error()));

  const std::string file_name = fmt::format("{}.epub", utils::sanitize_filename(title));

  // Images stay in memory; they become files only in a working folder that is kept.
  ImagePool pool;

  // Images are pooled in tab order, so the first occurrence of a picture names its file.
  std::vector<std::map<std::string, std::string>> saved;
  saved.reserve(tabs.size());
  for (std::size_t n = 1; n <= tabs.size(); ++n) {
    platform::log::info(kLogTarget, "Processing tab {}/{}: {}", n, tabs.size(), tabs[n - 1]->title);
    saved.push_back(pool_tab_images(*tabs[n - 1], n, pool));
  }

  // Each tab's page is cleaned on its own, on the workers.
  std::vector<std::size_t> order(tabs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<std::string> pages =
      platform::runtime::bounded_map(order, epub_generator::chapter_workers(), [&](std::size_t i) {
        const TabInfo& tab = *tabs[i];
        std::string content = utils::clean_conflicting_html(tab.content);
        if (!saved[i].empty()) {
          if (auto replaced = image_processor::process_images_in_content(content, saved[i])) {
            content = std::move(*replaced);
          }
        }
        content = utils::normalize_headings(content);
        // The tab's own links are written relative to its page; in the book they lead back there.
        content = utils::make_links_absolute(content, tab.url);
        const std::string chapter_title =
            text_forms::escape_text(platform::unicode::trim(tab.title));
        return chapter_html(i + 1, chapter_title, tab.url, content);
      });

  // Chapters go to the book in memory; the files exist only where someone will look at them.
  std::vector<epub_generator::HtmlChapter> chapters;
  chapters.reserve(tabs.size());
  for (std::size_t n = 1; n <= tabs.size(); ++n) {
    const TabInfo& tab = *tabs[n - 1];
    std::string html = std::move(pages[n - 1]);
    const fs::path path = work->path() / fmt::format("chapter_{}.html", n);
    if (config.keep_temp_files) {
      auto written = write_chapter(path, html);
      if (!written) return tl::make_unexpected(written.error());
    }
    chapters.push_back(
        {fmt::format("{}. {}", n, platform::unicode::trim(tab.title)), std::move(html)});
    platform::log::info(kLogTarget, "Generated chapter file {}/{}: {}", n, tabs.size(),
                        text_forms::debug_quoted(path));
  }

  if (config.keep_temp_files) {
    auto images_dir = image_processor::create_images_directory(work->path());
    if (!images_dir) return tl::make_unexpected(images_dir.error());
    if (auto written = pool.write_to(work->path()); !written) {
      return tl::make_unexpected(written.error());
    }
  }

  platform::log::info(kLogTarget, "Generated {} chapter HTML files", chapters.size());
  platform::log::info(kLogTarget, "Converting {} HTML files to EPUB...", chapters.size());
  auto book = epub_generator::convert_html_chapters_to_epub(
      chapters, work->path(), title, file_name, config.output_dir,
      epub_generator::EpubOptions{.custom_css = std::nullopt, .include_title_page = true},
      pool.book_images());
  if (!book) return tl::make_unexpected(book.error());

  if (config.keep_temp_files) {
    platform::log::info(kLogTarget, "Debug mode: preserved temp files at {}",
                        text_forms::debug_quoted(work->path()));
    work->keep();
  }
  // An existing book of the same name is never replaced, so the name actually written is the
  // one reported.
  std::string written_name = fs::path(*book).filename().string();
  return std::make_pair(std::move(*book), std::move(written_name));
}

}  // namespace quirewright::tabs
