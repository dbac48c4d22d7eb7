// Feeds arbitrary bytes to the decoders with a small pixel cap; any crash or sanitizer report
// is a bug.
#include <cstddef>
#include <cstdint>

#include "platform/images/images.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = platform::images::decode({data, size}, 4'000'000);
  if (image) (void)platform::images::encode_jpeg(*image, 75);
  return 0;
}
