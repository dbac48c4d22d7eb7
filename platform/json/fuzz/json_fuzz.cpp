#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = platform::json::parse(text);
  if (value) {
    // What the writer produces must read back to the same value.
    std::string written = platform::json::write(*value);
    auto again = platform::json::parse(written);
    if (!again || !(*again == *value)) __builtin_trap();
  }
  return 0;
}
