// Writes the realistic 50-tab set as the browser extension posts it to the bridge, for the
// memory benchmark to send: memory_tab_fixture <folder> gives <folder>/tabs.json (every third
// image left for an upload), <folder>/image_mapping.json and one file per uploaded image,
// named after its form field. 211 image occurrences of 14 pictures, as in the tab benchmark.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/support/realistic_images.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"
#include "quirewright/tabs.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTabs = 50;

int images_in(int tab) { return tab < 11 ? 5 : 4; }

void write_file(const fs::path& path, const void* data, std::size_t size) {
  std::ofstream(path, std::ios::binary)
      .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: memory_tab_fixture <folder>\n");
    return 2;
  }
  const fs::path folder = argv[1];
  fs::create_directories(folder);
  const auto pictures = bench_support::distinct_pictures();
  std::vector<quirewright::tabs::TabInfo> tabs;
  std::map<std::string, std::string> mapping;
  for (int t = 0; t < kTabs; ++t) {
    quirewright::tabs::TabInfo tab;
    tab.title = "Article " + std::to_string(t);
    tab.url = "https://news.example/" + std::to_string(t);
    std::string markup;
    for (int k = 0; k < images_in(t); ++k) {
      const auto& picture = pictures[bench_support::picture_for(t, k)];
      quirewright::tabs::ImageInfo image;
      image.id = "img-" + std::to_string(t) + "-" + std::to_string(k);
      image.url = "https://cdn.example/" + std::to_string(t) + "/" + std::to_string(k) + "." +
                  picture.extension;
      markup += "<figure><img src='" + image.url + "' alt='Figure'></figure>";
      switch ((t + k) % 3) {
        case 0:
          image.data = "data:" + picture.content_type + ";base64," +
                       platform::crypto::base64_encode(picture.bytes);
          break;
        case 1:
          image.data = platform::crypto::base64_encode(picture.bytes);
          break;
        default: {
          const std::string field = "image_" + std::to_string(mapping.size() + 1);
          mapping.emplace(*image.id, field);
          write_file(folder / field, picture.bytes.data(), picture.bytes.size());
          break;
        }
      }
      tab.images.push_back(std::move(image));
    }
    tab.content = bench_support::article_text(t, markup);
    tabs.push_back(std::move(tab));
  }
  const std::string tabs_text = quirewright::tabs::tabs_to_json(tabs);
  write_file(folder / "tabs.json", tabs_text.data(), tabs_text.size());
  const std::string mapping_text = platform::json::to_json(mapping);
  write_file(folder / "image_mapping.json", mapping_text.data(), mapping_text.size());
  std::printf("%zu tabs, %zu uploaded images, %.1f MB of tab records\n", tabs.size(),
              mapping.size(), static_cast<double>(tabs_text.size()) / 1e6);
  return 0;
}
