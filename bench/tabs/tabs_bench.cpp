// A large tab payload to one book: 100 tabs of about 50 KB of HTML, each with five images
// (PNG, JPEG and WebP, as Base64, data URLs and raw bytes). Reports the time per book, the
// process's peak resident memory while converting (the payload it holds included) and growth_MB,
// the part above what it held when the first conversion started.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/process_memory.h"
#include "bench/support/realistic_images.h"
#include "platform/crypto/crypto.h"
#include "platform/images/images.h"
#include "platform/runtime/runtime.h"
#include "quirewright/tabs.h"

namespace {

namespace fs = std::filesystem;
using bench_support::Bytes;
using bench_support::png;
using bench_support::webp;
using quirewright::tabs::ImageInfo;
using quirewright::tabs::TabInfo;

constexpr int kTabs = 100;
constexpr int kImagesPerTab = 5;
constexpr std::size_t kContentBytes = 50 * 1024;

platform::images::RgbImage picture(std::uint32_t seed) {
  platform::images::RgbImage image{320, 240, {}};
  image.pixels.reserve(320 * 240 * 3);
  for (std::uint32_t y = 0; y < 240; ++y) {
    for (std::uint32_t x = 0; x < 320; ++x) {
      image.pixels.push_back(static_cast<std::uint8_t>(x + seed));
      image.pixels.push_back(static_cast<std::uint8_t>(y * 2 + seed));
      image.pixels.push_back(static_cast<std::uint8_t>((x ^ y) + seed));
    }
  }
  return image;
}

std::string article(int tab) {
  std::string html = "<main><article id='readability-page-1'>";
  html += "<h1>Tab " + std::to_string(tab) + "</h1>";
  for (int i = 0; i < kImagesPerTab; ++i) {
    html += "<img srcset='x 2x' src='https://img.example/" + std::to_string(tab) + "/" +
            std::to_string(i) + "?a=1&amp;b=2'>";
  }
  int paragraph = 0;
  while (html.size() < kContentBytes) {
    html += "<h2>Section " + std::to_string(paragraph) +
            "</h2><p>Lorem <b>ipsum</b> dolor sit "
            "amet, <a href='https://example.org/" +
            std::to_string(paragraph) +
            "'>consectetur</a> adipiscing elit, sed do <em>eiusmod</em> tempor incididunt ut "
            "labore et dolore magna aliqua.</p><ul><li>one</li><li>two</li></ul>"
            "<p><a href='/docs/" +
            std::to_string(paragraph) + "'>Docs</a>, <a href='related.html'>related</a>, " +
            "<a href='#top'>back to top</a>.</p>";
    ++paragraph;
  }
  return html + "</article></main>";
}

std::vector<TabInfo> payload() {
  const Bytes png_bytes = png(picture(1));
  const Bytes jpeg_bytes = platform::images::encode_jpeg(picture(2), 85).value();
  const Bytes webp_bytes = webp(picture(3));
  std::vector<TabInfo> tabs;
  for (int t = 0; t < kTabs; ++t) {
    TabInfo tab;
    tab.title = "Tab " + std::to_string(t);
    tab.url = "https://example.org/tab/" + std::to_string(t);
    tab.content = article(t);
    for (int i = 0; i < kImagesPerTab; ++i) {
      ImageInfo image;
      image.url = "https://img.example/" + std::to_string(t) + "/" + std::to_string(i) + "?a=1&b=2";
      switch (i % 3) {
        case 0:
          image.binary_data = png_bytes;
          image.content_type = "image/png";
          break;
        case 1:
          image.data = "data:image/jpeg;base64," + platform::crypto::base64_encode(jpeg_bytes);
          break;
        default:
          image.data = "data:image/webp;base64," + platform::crypto::base64_encode(webp_bytes);
          break;
      }
      tab.images.push_back(std::move(image));
    }
    tabs.push_back(std::move(tab));
  }
  return tabs;
}

// TW_BENCH_KEEP_BOOK=<folder> keeps a copy of the book written, for epubcheck.
void keep_book(const fs::path& book) {
  const char* folder = std::getenv("TW_BENCH_KEEP_BOOK");
  if (folder == nullptr) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::copy_file(book, fs::path(folder) / book.filename(), fs::copy_options::overwrite_existing, ec);
}

void BM_HundredTabsToOneBook(benchmark::State& state) {
  const std::vector<TabInfo> tabs = payload();
  const fs::path root = fs::temp_directory_path() / ("tw-tabs-bench-" + std::to_string(::getpid()));
  quirewright::ConverterConfig config{root / "out", root / "temp", false};
  const double resident = bench_support::restart_peak_mb();
  for (auto _ : state) {
    auto book = quirewright::tabs::convert_tabs_to_epub(tabs, "Bench", config);
    if (!book) {
      state.SkipWithError(book.error().text().c_str());
      break;
    }
    state.PauseTiming();
    keep_book(book->first);
    fs::remove(book->first);
    // As the program does once a conversion has ended.
    platform::runtime::give_back_free_memory();
    state.ResumeTiming();
  }
  fs::remove_all(root);
  state.counters["peak_rss_MB"] = bench_support::peak_since_restart_mb();
  state.counters["growth_MB"] = bench_support::peak_since_restart_mb() - resident;
}

BENCHMARK(BM_HundredTabsToOneBook)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
