#include "quirewright/url_records.h"

namespace quirewright::urls {

namespace json = platform::json;

namespace {

std::string_view status_text(UrlConversionStatus status) {
  switch (status) {
    case UrlConversionStatus::Processing:
      return "processing";
    case UrlConversionStatus::Success:
      return "success";
    case UrlConversionStatus::Failed:
      return "failed";
  }
  return "failed";
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}
}  // namespace

json::Value to_json_value(const UrlConversionProgress& p) {
  return json::Object{{"current", p.current},
                      {"total", p.total},
                      {"url", p.url},
                      {"status", status_text(p.status)},
                      {"error", optional_text(p.error)}};
}

json::Value to_json_value(const UrlConversionResult& r) {
  return json::Object{
      {"url", r.url}, {"success", r.success}, {"error_message", optional_text(r.error_message)}};
}

json::Value url_results_json(const std::optional<std::vector<UrlConversionResult>>& results) {
  if (!results) return nullptr;
  json::Array array;
  for (const auto& r : *results) array.push_back(to_json_value(r));
  return array;
}

}  // namespace quirewright::urls
