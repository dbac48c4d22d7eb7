// Any markup in: where the fast path takes it, its tree is the HTML parser's.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/html/plain_parse.h"
#include "platform/html/tests/tree_dump.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  auto plain = platform::html::detail::parse_plain_fragment(html);
  if (!plain) return 0;
  const auto full = platform::html::detail::parse_fragment_in_full(html);
  if (platform::html::testing::dump(plain->root()) != platform::html::testing::dump(full.root())) {
    __builtin_trap();
  }
  return 0;
}
