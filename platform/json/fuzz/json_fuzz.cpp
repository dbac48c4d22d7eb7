// Feeds arbitrary bytes to the reader and the record codec; whatever reads must write and
// read back unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace {

struct Part {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::uint32_t width = 0;
  std::vector<Part> children;
  bool operator==(const Part&) const = default;
};
constexpr auto json_record(platform::json::Tag<Part>) {
  using platform::json::field;
  return platform::json::record<Part>(
      "Part", field("id", &Part::id).omit_if_none(), field("name", &Part::name),
      field("bytes", &Part::bytes).omit_if_none(), field("width", &Part::width),
      field("children", &Part::children).with_default());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = platform::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = json::parse(text)) {
    for (bool pretty : {false, true}) {
      auto again = json::parse(json::write(*value, {.pretty = pretty}));
      if (!again || !(*again == *value)) __builtin_trap();
    }
    (void)json::write(json::sorted_keys(*value));
    (void)json::from_value<Part>(*value);
  }
  if (auto part = json::from_json<Part>(text)) {
    auto again = json::from_json<Part>(json::to_json(*part));
    if (!again || !(*again == *part)) __builtin_trap();
  } else {
    (void)part.error().to_string();
  }
  return 0;
}
