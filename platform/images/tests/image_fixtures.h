#pragma once
// Small images built in memory for tests: one per format, with and without transparency.

#include <png.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/handle/handle.h"

namespace platform::images::testing {

// width x height RGBA, every pixel (r, g, b, a).
inline std::vector<std::uint8_t> solid_rgba(int width, int height, std::uint8_t r, std::uint8_t g,
                                            std::uint8_t b, std::uint8_t a) {
  std::vector<std::uint8_t> px;
  for (int i = 0; i < width * height; ++i) px.insert(px.end(), {r, g, b, a});
  return px;
}

inline std::vector<std::uint8_t> webp(int width, int height, std::uint8_t alpha = 255) {
  auto px = solid_rgba(width, height, 200, 30, 30, alpha);
  platform::handle::Owned<std::uint8_t, &WebPFree> out;
  std::size_t size = 0;
  if (alpha == 255) {
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < px.size(); i += 4)
      rgb.insert(rgb.end(), {px[i], px[i + 1], px[i + 2]});
    size = WebPEncodeRGB(rgb.data(), width, height, width * 3, 80, platform::handle::out(out));
  } else {
    size = WebPEncodeLosslessRGBA(px.data(), width, height, width * 4, platform::handle::out(out));
  }
  return std::vector<std::uint8_t>(out.get(), out.get() + size);
}

inline std::vector<std::uint8_t> png(int width, int height, std::uint8_t alpha = 255) {
  auto px = solid_rgba(width, height, 10, 120, 200, alpha);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr);
  std::vector<std::uint8_t> bytes(size);
  png_image_write_to_memory(&image, bytes.data(), &size, 0, px.data(), 0, nullptr);
  bytes.resize(size);
  return bytes;
}

// A 1x1 GIF whose only pixel is red.
inline std::vector<std::uint8_t> gif() {
  static constexpr std::uint8_t kBytes[] = {
      'G',  'I', 'F',  '8',  '9',  'a',  1, 0, 1, 0, 0x80, 0, 0,  // screen, 2-colour global map
      0xFF, 0,   0,    0xFF, 0xFF, 0xFF,                          // red, white
      ',',  0,   0,    0,    0,    1,    0, 1, 0, 0,              // image descriptor
      2,    2,   0x44, 0x01, 0,                                   // LZW data
      ';'};
  return {std::begin(kBytes), std::end(kBytes)};
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace platform::images::testing
