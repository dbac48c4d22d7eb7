// Feeds arbitrary bytes to the decoders with a small pixel cap; any crash or sanitizer report
// is a bug. An image decoded again into an earlier image's memory must come out the same, and
// an opaque WebP must decode to colour planes of its own size as well as to RGB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/images/images.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = platform::images::decode({data, size}, 4'000'000);
  if (platform::images::is_opaque_webp({data, size})) {
    std::vector<std::uint8_t> earlier(size % 11, 0xA5);
    auto planes = platform::images::decode_yuv420({data, size}, 4'000'000, std::move(earlier));
    if (planes) {
      if (!image || planes->width != image->width || planes->height != image->height) std::abort();
      (void)platform::images::encode_jpeg(*planes, 75);
      std::vector<std::uint8_t> longer(planes->planes.size() + size % 5, 0x5A);
      auto again = platform::images::decode_yuv420({data, size}, 4'000'000, std::move(longer));
      if (!again || again->planes != planes->planes) std::abort();
    }
  }
  if (!image) return 0;
  (void)platform::images::encode_jpeg(*image, 75);
  std::vector<std::uint8_t> earlier(image->pixels.size() + size % 7, 0xA5);
  auto again = platform::images::decode({data, size}, 4'000'000, std::move(earlier));
  if (!again || again->width != image->width || again->height != image->height ||
      again->pixels != image->pixels) {
    std::abort();
  }
  return 0;
}
