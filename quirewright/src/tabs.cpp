#include "quirewright/tabs.h"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "chapter_files.h"
#include "epub_generator.h"
#include "image_processor.h"
#include "platform/crypto/crypto.h"
#include "platform/files/files.h"
#include "platform/html/dom.h"
#include "platform/html/text_forms.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/mutex.h"
#include "platform/unicode/unicode.h"
#include "url_pages.h"
#include "utils.h"

namespace quirewright::tabs {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "quirewright::tabs";

// One image as the tab sent it: uploaded bytes, or text to decode (a data URL or bare Base64).
struct Occurrence {
  std::size_t tab = 0;  // index into the tab list
  const ImageInfo* image = nullptr;
  std::string prefix;  // "tab_<n>_img_<k>", for the stored file's name
};

// What the bytes of an occurrence are. Of the texts that decode to the same bytes, the first
// decoded keeps them, so that no text is decoded twice and no picture is held twice.
struct Sighting {
  std::string digest;
  std::string declared_extension;
  std::optional<std::string> failure;  // the text could not be decoded
  std::vector<std::uint8_t> decoded;
};

// The occurrence's bytes: borrowed when uploaded, decoded into `decoded` when sent as text.
Result<std::span<const std::uint8_t>> bytes_of(const Occurrence& occurrence,
                                               std::vector<std::uint8_t>& decoded,
                                               std::string& declared_extension) {
  const ImageInfo& image = *occurrence.image;
  if (image.binary_data) {
    std::optional<std::string_view> type;
    if (image.content_type) type = *image.content_type;
    declared_extension = image_processor::declared_binary_extension(*image.binary_data, type);
    return std::span<const std::uint8_t>(*image.binary_data);
  }
  auto text = image_processor::decode_image_text(*image.data);
  if (!text) return tl::make_unexpected(text.error());
  decoded = std::move(text->first);
  declared_extension = std::move(text->second);
  return std::span<const std::uint8_t>(decoded);
}

std::string digest_of(std::span<const std::uint8_t> bytes) {
  return platform::crypto::to_hex(platform::crypto::sha256(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

// The book's images, each distinct picture once: occurrences are told apart by the bytes the
// tab sent, so a picture that several tabs (or one tab twice) carry is converted and stored a
// single time and every occurrence points at the same file. Occurrences are decoded and
// fingerprinted on the workers, matched in tab order (the first occurrence names the file), and
// the distinct pictures are made ready for the book on the workers again.
class ImagePool {
 public:
  // For each tab, address -> reference for the images it could take. A failed image is logged
  // and left out, so the page keeps its web address for it.
  std::vector<std::map<std::string, std::string>> add_tabs(
      const std::vector<const TabInfo*>& tabs) {
    std::vector<Occurrence> occurrences;
    image_processor::PictureTally tally;
    for (std::size_t t = 0; t < tabs.size(); ++t) {
      tally.next_page();
      std::size_t left_out = 0;
      std::string why;
      for (std::size_t k = 1; k <= tabs[t]->images.size(); ++k) {
        const ImageInfo& image = tabs[t]->images[k - 1];
        const bool has_bytes =
            image.binary_data ? !image.binary_data->empty() : (image.data && !image.data->empty());
        if (!has_bytes) continue;
        // A text is counted by what it decodes to, before anything is decoded.
        if (auto refused = tally.take(image.binary_data ? image.binary_data->size()
                                                        : image.data->size() / 4 * 3)) {
          ++left_out;
          why = std::move(*refused);
          continue;
        }
        occurrences.push_back({t, &image, fmt::format("tab_{}_img_{}", t + 1, k)});
      }
      if (left_out > 0) {
        platform::log::warn(kLogTarget, "Left out {} of the {} images of tab {}: {}", left_out,
                            tabs[t]->images.size(), t + 1, why);
      }
    }
    // The same text decodes to the same bytes: a picture sent as text by several tabs is
    // decoded and fingerprinted once, and so is one whose bytes they share (a list read from its
    // text gives them that way).
    std::vector<std::size_t> same_text(occurrences.size());
    std::vector<std::size_t> decoded_once;
    {
      std::unordered_map<std::string_view, std::size_t> by_text;
      std::unordered_map<const std::uint8_t*, std::size_t> by_bytes;
      for (std::size_t i = 0; i < occurrences.size(); ++i) {
        const ImageInfo& image = *occurrences[i].image;
        if (image.binary_data) {
          auto [seen, first] = by_bytes.try_emplace(image.binary_data->data(), decoded_once.size());
          if (first) decoded_once.push_back(i);
          same_text[i] = seen->second;
          continue;
        }
        auto [seen, first] = by_text.try_emplace(*image.data, decoded_once.size());
        if (first) decoded_once.push_back(i);
        same_text[i] = seen->second;
      }
    }
    const std::size_t workers = epub_generator::chapter_workers();
    // Which sighting holds each picture's bytes. A sighting of a picture already held lets its
    // copy go at once: the copies of every picture would otherwise wait for the matching, and the
    // worker heaps that held them keep their size for the rest of the conversion.
    platform::sync::Mutex holders_mutex;
    std::unordered_map<std::string, std::size_t> holder_of;
    std::vector<std::size_t> positions(decoded_once.size());
    std::iota(positions.begin(), positions.end(), std::size_t{0});
    std::vector<Sighting> distinct =
        platform::runtime::bounded_map(positions, workers, [&](std::size_t d) {
          Sighting sighting;
          auto bytes =
              bytes_of(occurrences[decoded_once[d]], sighting.decoded, sighting.declared_extension);
          if (!bytes) {
            sighting.failure = bytes.error().text();
            return sighting;
          }
          sighting.digest = digest_of(*bytes);
          platform::sync::MutexLock lock(holders_mutex);
          if (!holder_of.try_emplace(sighting.digest, d).second) {
            std::vector<std::uint8_t>().swap(sighting.decoded);
          }
          return sighting;
        });

    std::vector<std::size_t> entry_of(occurrences.size(), kNone);
    std::vector<std::size_t> firsts;  // the occurrence that brings each distinct picture
    std::unordered_map<std::string, std::size_t> by_digest;
    std::size_t next_tab = 0;
    for (std::size_t i = 0; i < occurrences.size(); ++i) {
      for (; next_tab <= occurrences[i].tab; ++next_tab) log_tab(tabs, next_tab);
      const Sighting& sighting = distinct[same_text[i]];
      if (sighting.failure) {
        platform::log::warn(kLogTarget, "Failed to save base64 image {}: {}",
                            occurrences[i].image->url, *sighting.failure);
        continue;
      }
      auto [seen, first] = by_digest.try_emplace(sighting.digest, firsts.size());
      if (first) firsts.push_back(i);
      entry_of[i] = seen->second;
    }
    for (; next_tab < tabs.size(); ++next_tab) log_tab(tabs, next_tab);
    // Where each first occurrence takes its bytes from: its own upload, else whatever holds the
    // picture (an upload of it or a decoded copy). A copy held that no first occurrence takes
    // goes now.
    const auto upload_of = [&](std::size_t d) -> const std::optional<PictureBytes>& {
      return occurrences[decoded_once[d]].image->binary_data;
    };
    std::vector<std::size_t> source_of(firsts.size());
    {
      std::vector<bool> taken(distinct.size(), false);
      for (std::size_t f = 0; f < firsts.size(); ++f) {
        const std::size_t own = same_text[firsts[f]];
        source_of[f] = upload_of(own) ? own : holder_of.at(distinct[own].digest);
        taken[source_of[f]] = true;
      }
      for (std::size_t d = 0; d < distinct.size(); ++d) {
        if (!taken[d]) std::vector<std::uint8_t>().swap(distinct[d].decoded);
      }
    }

    // Each picture has one first occurrence, so the copy held for it moves into its entry.
    std::vector<std::size_t> first_positions(firsts.size());
    std::iota(first_positions.begin(), first_positions.end(), std::size_t{0});
    std::vector<Entry> made =
        platform::runtime::bounded_map(first_positions, workers, [&](std::size_t f) {
          Entry entry;
          const std::size_t i = firsts[f];
          Sighting& sighting = distinct[same_text[i]];
          std::vector<std::uint8_t> decoded = std::move(distinct[source_of[f]].decoded);
          const std::optional<PictureBytes>& upload = upload_of(source_of[f]);
          const std::span<const std::uint8_t> bytes = upload
                                                          ? std::span<const std::uint8_t>(*upload)
                                                          : std::span<const std::uint8_t>(decoded);
          image_processor::PreparedImage prepared =
              image_processor::prepare_image(bytes, std::move(sighting.declared_extension));
          entry.reference = "images/" + image_processor::stored_image_name(occurrences[i].prefix,
                                                                           prepared.extension);
          if (prepared.converted) {
            entry.owned = std::move(*prepared.converted);
          } else if (!decoded.empty()) {
            entry.owned = std::move(decoded);
          } else {
            entry.borrowed = bytes;
          }
          return entry;
        });
    for (Entry& entry : made) entries_.push_back(std::move(entry));

    std::vector<std::map<std::string, std::string>> saved(tabs.size());
    for (std::size_t i = 0; i < occurrences.size(); ++i) {
      if (entry_of[i] == kNone) continue;
      saved[occurrences[i].tab][occurrences[i].image->url] = entries_[entry_of[i]].reference;
    }
    return saved;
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
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  struct Entry {
    std::string reference;
    std::vector<std::uint8_t> owned;
    std::span<const std::uint8_t> borrowed;
    std::span<const std::uint8_t> bytes() const { return owned.empty() ? borrowed : owned; }
  };

  static void log_tab(const std::vector<const TabInfo*>& tabs, std::size_t t) {
    platform::log::info(kLogTarget, "Processing tab {}/{}: {}", t + 1, tabs.size(), tabs[t]->title);
  }

  std::deque<Entry> entries_;
};

// `heading` is already escaped for HTML text.
std::string chapter_html(std::string_view heading, std::string_view url, std::string_view content) {
  const std::string href = platform::html::escape_attribute(url);
  return fmt::format(
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "    <meta charset=\"UTF-8\">\n"
      "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "    <title>{0}</title>\n"
      "</head>\n"
      "<body>\n"
      "    <h1>{0}</h1>\n"
      "    <p><strong>Source:</strong> <a href=\"{1}\">{1}</a></p>\n"
      "    {2}\n"
      "</body>\n"
      "</html>",
      heading, href, content);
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

  const std::vector<std::map<std::string, std::string>> saved = pool.add_tabs(tabs);

  // Each tab's page is cleaned on its own, on the workers, and parsed once after the passes on
  // its text; the worker makes its chapter too, so that only the packed chapters wait for the
  // book.
  struct Page {
    epub_generator::PageChapter chapter;
    std::string file;  // the chapter file's text, for a working folder that is kept
  };
  std::vector<std::size_t> order(tabs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<Page> pages =
      platform::runtime::bounded_map(order, epub_generator::chapter_workers(), [&](std::size_t i) {
        const TabInfo& tab = *tabs[i];
        const std::string content = utils::clean_and_normalize_headings(tab.content);
        // The parser would turn characters XML cannot carry into U+FFFD; they go first.
        platform::html::Document page =
            platform::html::parse_fragment(platform::html::drop_non_xml_chars(content));
        // Only the pictures' own sources lead to the saved files; the same address in a link or
        // in the text stays as the page wrote it. The tab's own links are written relative to its
        // page; in the book they lead back there.
        bool changed =
            !saved[i].empty() && image_processor::replace_image_sources(page.root(), saved[i]) > 0;
        changed = utils::make_links_absolute(page.root(), tab.url) || changed;
        const std::string heading = epub_generator::chapter_heading(i + 1, tab.title);
        Page out;
        if (config.keep_temp_files) {
          out.file = chapter_html(platform::html::escape_text(heading), tab.url,
                                  changed ? page.serialize() : content);
        }
        out.chapter.body = epub_generator::chapter_body(heading, tab.url, std::move(page));
        out.chapter.title = heading;
        epub_generator::make_chapter_of(out.chapter);
        return out;
      });

  // Chapters go to the book in memory; the files exist only where someone will look at them.
  std::vector<epub_generator::PageChapter> chapters;
  chapters.reserve(tabs.size());
  std::optional<epub_generator::MergedPreview> preview;
  if (config.keep_temp_files) preview.emplace();
  for (std::size_t n = 1; n <= tabs.size(); ++n) {
    if (preview) {
      const fs::path path = work->path() / fmt::format("chapter_{}.html", n);
      auto written = url_pages::write_html_to_file(path, pages[n - 1].file);
      if (!written) return tl::make_unexpected(written.error());
      preview->add(path, pages[n - 1].file, n == tabs.size());
      platform::log::info(kLogTarget, "Generated chapter file {}/{}: {}", n, tabs.size(),
                          platform::html::quoted(path));
    } else {
      platform::log::info(kLogTarget, "Prepared chapter {}/{} in memory", n, tabs.size());
    }
    chapters.push_back(std::move(pages[n - 1].chapter));
  }
  pages.clear();

  if (config.keep_temp_files) {
    auto images_dir = image_processor::create_images_directory(work->path());
    if (!images_dir) return tl::make_unexpected(images_dir.error());
    if (auto written = pool.write_to(work->path()); !written) {
      return tl::make_unexpected(written.error());
    }
  }

  epub_generator::log_road_chapters(kLogTarget, chapters.size(), preview.has_value());
  auto book = epub_generator::convert_road_chapters_to_epub(
      std::move(chapters), preview ? &*preview : nullptr, work->path(), title, file_name,
      config.output_dir, pool.book_images());
  if (!book) return tl::make_unexpected(book.error());

  if (config.keep_temp_files) {
    platform::log::info(kLogTarget, "Debug mode: preserved temp files at {}",
                        platform::html::quoted(work->path()));
    work->keep();
  }
  // An existing book of the same name is never replaced, so the name actually written is the
  // one reported.
  std::string written_name = fs::path(*book).filename().string();
  return std::make_pair(std::move(*book), std::move(written_name));
}

}  // namespace quirewright::tabs
