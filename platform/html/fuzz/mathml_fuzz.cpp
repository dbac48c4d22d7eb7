// Any page text in: each formula's clean form is markup that Markdown cannot read into (no mark
// outside the markup's own syntax), and cleaning it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/html/html_to_markdown.h"
#include "platform/html/mathml.h"

namespace {

using platform::html::clean_math;
using platform::html::math_markup;
using platform::html::Node;
using platform::html::parse_fragment;

bool inert(std::string_view markup) {
  for (char c : markup) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == ' ';
    if (!plain && std::string_view("<>=\"/&#;").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The markup of the first formula in `html`, cleaned; "" when there is none.
std::string first_formula(std::string_view html) {
  platform::html::Document doc = parse_fragment(html);
  const Node* math = doc.root().find_first([](const Node& n) { return n.is_element("math"); });
  if (math == nullptr) return {};
  platform::html::NodePtr clean = clean_math(*math);
  return clean ? math_markup(*clean) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  (void)platform::html::html_to_markdown(html);
  const std::string once = first_formula(html);
  if (once.empty()) return 0;
  if (!inert(once)) __builtin_trap();
  if (first_formula(once) != once) __builtin_trap();
  return 0;
}
