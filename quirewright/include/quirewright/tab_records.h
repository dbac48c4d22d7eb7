#pragma once
// Browser tabs as the companion extension captures them, and their images. The records travel
// as JSON: from the extension through the bridge, inside front-end events and command
// arguments, and in stored drafts.

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.h"

namespace quirewright::tabs {

struct ImageInfo {
  std::optional<std::string> id;    // the sender's identifier; not interpreted
  std::string url;                  // the `src` exactly as written in the tab's HTML
  std::optional<std::string> data;  // bare Base64 or a data URL
  std::optional<std::vector<std::uint8_t>> binary_data;
  std::optional<std::string> content_type;  // MIME type of binary_data
  std::string alt;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const ImageInfo&, const ImageInfo&) = default;
};

struct TabInfo {
  std::string title;
  std::string url;
  std::string content;  // the page's HTML
  std::vector<ImageInfo> images;

  friend bool operator==(const TabInfo&, const TabInfo&) = default;
};

// Absent optionals are left out when writing, never written as null.
constexpr auto json_record(platform::json::Tag<ImageInfo>) {
  using platform::json::field;
  return platform::json::record<ImageInfo>(
      "ImageInfo", field("id", &ImageInfo::id).omit_if_none(), field("url", &ImageInfo::url),
      field("data", &ImageInfo::data).omit_if_none(),
      field("binary_data", &ImageInfo::binary_data).omit_if_none(),
      field("content_type", &ImageInfo::content_type).omit_if_none(), field("alt", &ImageInfo::alt),
      field("width", &ImageInfo::width), field("height", &ImageInfo::height));
}

constexpr auto json_record(platform::json::Tag<TabInfo>) {
  using platform::json::field;
  return platform::json::record<TabInfo>(
      "TabInfo", field("title", &TabInfo::title), field("url", &TabInfo::url),
      field("content", &TabInfo::content), field("images", &TabInfo::images));
}

// Compact text, keys in declaration order.
std::string tabs_to_json(const std::vector<TabInfo>& tabs);
// A list is read completely or not at all; text errors carry " at line L column C".
[[nodiscard]] tl::expected<std::vector<TabInfo>, platform::json::Error> tabs_from_json(
    std::string_view text);
[[nodiscard]] tl::expected<std::vector<TabInfo>, platform::json::Error> tabs_from_value(
    const platform::json::Value& value);
// An in-memory document whose objects list their keys alphabetically (event payloads).
platform::json::Value tabs_to_sorted_value(const std::vector<TabInfo>& tabs);

}  // namespace quirewright::tabs
