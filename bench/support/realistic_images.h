#pragma once
// Pictures of the sizes pages really carry, for the tab and URL benchmarks: photographs (JPEG
// and WebP, 1200x800 with texture that compresses like a photo does) and screenshots (PNG,
// 1280x800, flat panels and lines of "text"). Deterministic, so runs compare.

#include <png.h>
#include <webp/encode.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/images/images.h"

namespace bench_support {

using Bytes = std::vector<std::uint8_t>;

inline platform::images::RgbImage photo_pixels(std::uint32_t seed) {
  constexpr std::uint32_t kWidth = 1200, kHeight = 800;
  platform::images::RgbImage image{kWidth, kHeight, {}};
  image.pixels.resize(std::size_t{kWidth} * kHeight * 3);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      state = state * 1664525u + 1013904223u;
      const int grain = static_cast<int>(state >> 28) - 8;  // sensor noise
      const int sky = static_cast<int>((y * 180) / kHeight);
      const int hill = static_cast<int>(((x + seed * 97) % 400) / 3);
      std::uint8_t* p = &image.pixels[(std::size_t{y} * kWidth + x) * 3];
      auto clamp = [](int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
      p[0] = clamp(60 + sky / 2 + hill / 3 + grain + static_cast<int>(seed % 40));
      p[1] = clamp(90 + sky / 3 + (y > kHeight / 2 ? hill : 0) + grain);
      p[2] = clamp(200 - sky + grain);
    }
  }
  return image;
}

inline platform::images::RgbImage screenshot_pixels(std::uint32_t seed) {
  constexpr std::uint32_t kWidth = 1280, kHeight = 800;
  platform::images::RgbImage image{kWidth, kHeight, {}};
  image.pixels.assign(std::size_t{kWidth} * kHeight * 3, 0xF4);
  std::uint32_t state = seed + 7;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &image.pixels[(std::size_t{y} * kWidth + x) * 3];
      if (y < 56) {  // title bar
        p[0] = 40, p[1] = 44, p[2] = static_cast<std::uint8_t>(52 + seed);
      } else if (x < 240) {  // side panel
        p[0] = p[1] = p[2] = 230;
      }
      // Lines of glyph-like marks in the content area.
      if (x > 280 && y > 90 && (y % 22) < 12 && (x % 9) < 6) {
        state = state * 1103515245u + 12345u;
        if ((state >> 29) != 0) p[0] = p[1] = p[2] = static_cast<std::uint8_t>(30 + (state >> 27));
      }
    }
  }
  return image;
}

inline Bytes png(const platform::images::RgbImage& image) {
  png_image info{};
  info.version = PNG_IMAGE_VERSION;
  info.width = image.width;
  info.height = image.height;
  info.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&info, nullptr, &size, 0, image.pixels.data(), 0, nullptr);
  Bytes out(size);
  png_image_write_to_memory(&info, out.data(), &size, 0, image.pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

inline Bytes webp(const platform::images::RgbImage& image) {
  std::uint8_t* data = nullptr;
  std::size_t size =
      WebPEncodeRGB(image.pixels.data(), static_cast<int>(image.width),
                    static_cast<int>(image.height), static_cast<int>(image.width * 3), 80, &data);
  Bytes out(data, data + size);
  WebPFree(data);
  return out;
}

struct Picture {
  Bytes bytes;
  std::string content_type;
  std::string extension;
};

// 14 distinct pictures: six JPEG photographs, four WebP photographs, four PNG screenshots.
inline std::vector<Picture> distinct_pictures() {
  std::vector<Picture> pictures;
  for (std::uint32_t i = 0; i < 6; ++i) {
    pictures.push_back(
        {platform::images::encode_jpeg(photo_pixels(i), 85).value(), "image/jpeg", "jpg"});
  }
  for (std::uint32_t i = 0; i < 4; ++i) {
    pictures.push_back({webp(photo_pixels(10 + i)), "image/webp", "webp"});
  }
  for (std::uint32_t i = 0; i < 4; ++i) {
    pictures.push_back({png(screenshot_pixels(i)), "image/png", "png"});
  }
  return pictures;
}

// The picture the k-th image of tab t shows: every tab shares some with others.
inline std::size_t picture_for(int tab, int k) {
  return static_cast<std::size_t>((tab * 5 + k * 3) % 14);
}

// About 40 KB of article text with headings, links and lists.
inline std::string article_text(int n, const std::string& images) {
  std::string html = "<main><article><h1>Article " + std::to_string(n) + "</h1>" + images;
  for (int p = 0; html.size() < 40 * 1024; ++p) {
    html += "<h2>Section " + std::to_string(p) +
            "</h2><p>Lorem <b>ipsum</b> dolor sit amet, <a href='https://example.org/" +
            std::to_string(p) +
            "'>consectetur</a> adipiscing elit, sed do <em>eiusmod</em> tempor incididunt ut "
            "labore et dolore magna aliqua, ut enim ad minim veniam.</p><ul><li>one</li>"
            "<li>two</li></ul>";
  }
  return html + "</article></main>";
}

}  // namespace bench_support
