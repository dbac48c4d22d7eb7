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

}  // namespace quirewright::tabs
