#include "quirewright/tabs.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <system_error>

#include "chapter_files.h"
#include "platform/log/log.h"
#include "platform/unicode/unicode.h"
#include "quirewright/ebook_processor.h"
#include "quirewright/image_processor.h"
#include "quirewright/utils.h"
#include "temp_dir.h"
#include "text_forms.h"

namespace quirewright::tabs {

namespace {

namespace fs = std::filesystem;

std::string system_error_text() { return std::generic_category().message(errno); }

// Saves the tab's images into `images_dir` and returns address -> local path for those saved.
// A failed image is logged and left out, so the page keeps its web address for it.
std::map<std::string, std::string> save_tab_images(const TabInfo& tab, std::size_t tab_number,
                                                   const fs::path& images_dir) {
  std::map<std::string, std::string> saved;
  for (std::size_t k = 1; k <= tab.images.size(); ++k) {
    const ImageInfo& image = tab.images[k - 1];
    const std::string prefix = fmt::format("tab_{}_img_{}", tab_number, k);
    if (image.binary_data) {
      if (image.binary_data->empty()) continue;
      std::optional<std::string_view> type;
      if (image.content_type) type = *image.content_type;
      auto path =
          image_processor::save_binary_image_locally(*image.binary_data, prefix, type, images_dir);
      if (path) {
        saved[image.url] = *path;
      } else {
        platform::log::warn(kLogTarget, "Failed to save binary image {}: {}", image.url,
                            path.error().text());
      }
    } else if (image.data && !image.data->empty()) {
      auto path = image_processor::save_image_locally(*image.data, prefix, images_dir);
      if (path) {
        saved[image.url] = *path;
      } else {
        platform::log::warn(kLogTarget, "Failed to save base64 image {}: {}", image.url,
                            path.error().text());
      }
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
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    return tl::make_unexpected(
        ConverterError::file(fmt::format("Failed to create HTML file: {}", system_error_text())));
  }
  out.write(html.data(), static_cast<std::streamsize>(html.size()));
  out.close();
  if (!out) {
    return tl::make_unexpected(
        ConverterError::file(fmt::format("Failed to write HTML file: {}", system_error_text())));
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
  auto work = temp_dir::TempDir::create(config.temp_dir);
  if (!work) return tl::make_unexpected(work.error());

  const std::string file_name = fmt::format("{}.epub", utils::sanitize_filename(title));

  auto images_dir = image_processor::create_images_directory(work->path());
  if (!images_dir) return tl::make_unexpected(images_dir.error());

  // Chapters go to the book in memory; the files exist only where someone will look at them.
  std::vector<epub_generator::HtmlChapter> chapters;
  chapters.reserve(tabs.size());
  for (std::size_t n = 1; n <= tabs.size(); ++n) {
    const TabInfo& tab = *tabs[n - 1];
    platform::log::info(kLogTarget, "Processing tab {}/{}: {}", n, tabs.size(), tab.title);

    auto saved = save_tab_images(tab, n, *images_dir);
    std::string content = utils::clean_conflicting_html(tab.content);
    if (!saved.empty()) {
      if (auto replaced = image_processor::process_images_in_content(content, saved)) {
        content = std::move(*replaced);
      }
    }
    content = utils::normalize_headings(content);
    // The tab's own links are written relative to its page; in the book they lead back there.
    content = utils::make_links_absolute(content, tab.url);

    const std::string_view plain_title = platform::unicode::trim(tab.title);
    const std::string chapter_title = text_forms::escape_text(plain_title);
    std::string html = chapter_html(n, chapter_title, tab.url, content);
    const fs::path path = work->path() / fmt::format("chapter_{}.html", n);
    if (config.keep_temp_files) {
      auto written = write_chapter(path, html);
      if (!written) return tl::make_unexpected(written.error());
    }
    chapters.push_back({fmt::format("{}. {}", n, plain_title), std::move(html)});
    platform::log::info(kLogTarget, "Generated chapter file {}/{}: {}", n, tabs.size(),
                        text_forms::debug_quoted(path));
  }

  platform::log::info(kLogTarget, "Generated {} chapter HTML files", chapters.size());
  platform::log::info(kLogTarget, "Converting {} HTML files to EPUB...", chapters.size());
  auto book = epub_generator::convert_html_chapters_to_epub(
      chapters, work->path(), title, file_name, config.output_dir,
      epub_generator::EpubOptions{.custom_css = std::nullopt, .include_title_page = true});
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
