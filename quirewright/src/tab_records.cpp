#include "quirewright/tab_records.h"

namespace quirewright::tabs {

std::string tabs_to_json(const std::vector<TabInfo>& tabs) { return platform::json::to_json(tabs); }

tl::expected<std::vector<TabInfo>, platform::json::Error> tabs_from_json(std::string_view text) {
  return platform::json::from_json<std::vector<TabInfo>>(text);
}

tl::expected<std::vector<TabInfo>, platform::json::Error> tabs_from_value(
    const platform::json::Value& value) {
  return platform::json::from_value<std::vector<TabInfo>>(value);
}

platform::json::Value tabs_to_sorted_value(const std::vector<TabInfo>& tabs) {
  return platform::json::sorted_keys(platform::json::to_value(tabs));
}

namespace {

void put_string(std::string& out, const std::string& text) {
  out += platform::json::write(platform::json::Value(text));
}

void put_key(std::string& out, bool& first, const char* key) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out += key;
  out += "\":";
}

void put_image(std::string& out, const ImageInfo& image) {
  bool first = true;
  out.push_back('{');
  put_key(out, first, "alt");
  put_string(out, image.alt);
  if (image.binary_data) {
    put_key(out, first, "binary_data");
    out.push_back('[');
    bool first_byte = true;
    for (std::uint8_t byte : *image.binary_data) {
      if (!first_byte) out.push_back(',');
      first_byte = false;
      out += std::to_string(byte);
    }
    out.push_back(']');
  }
  if (image.content_type) {
    put_key(out, first, "content_type");
    put_string(out, *image.content_type);
  }
  if (image.data) {
    put_key(out, first, "data");
    put_string(out, *image.data);
  }
  put_key(out, first, "height");
  out += std::to_string(image.height);
  if (image.id) {
    put_key(out, first, "id");
    put_string(out, *image.id);
  }
  put_key(out, first, "url");
  put_string(out, image.url);
  put_key(out, first, "width");
  out += std::to_string(image.width);
  out.push_back('}');
}

}  // namespace

std::string tabs_to_sorted_json(const std::vector<TabInfo>& tabs) {
  std::string out = "[";
  for (std::size_t t = 0; t < tabs.size(); ++t) {
    const TabInfo& tab = tabs[t];
    if (t > 0) out.push_back(',');
    bool first = true;
    out.push_back('{');
    put_key(out, first, "content");
    put_string(out, tab.content);
    put_key(out, first, "images");
    out.push_back('[');
    for (std::size_t i = 0; i < tab.images.size(); ++i) {
      if (i > 0) out.push_back(',');
      put_image(out, tab.images[i]);
    }
    out.push_back(']');
    put_key(out, first, "title");
    put_string(out, tab.title);
    put_key(out, first, "url");
    put_string(out, tab.url);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace quirewright::tabs
