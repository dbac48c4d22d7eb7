// Any page text in, a well-formed XHTML fragment without active content out, the same whether
// written from the page, from its cleaned tree or from that tree packed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/html/tests/xml_check.h"
#include "platform/html/xhtml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  std::string xhtml = platform::html::fragment_to_xhtml(html);
  if (!platform::html::testing::fragment_fault(xhtml).empty()) __builtin_trap();
  // The roads write the cleaned tree; it must write as the page does.
  auto doc = platform::html::parse_fragment(platform::html::drop_non_xml_chars(html));
  const auto clean = platform::html::book_tree(doc.root());
  if (platform::html::write_xhtml(clean.root()) != xhtml) __builtin_trap();
  // Chapters wait packed, cleaned straight into that form: it must hold that very tree.
  const auto packed = platform::html::book_packed(doc.root()).unpack();
  if (platform::html::write_xhtml(packed.root()) != xhtml) __builtin_trap();
  return 0;
}
