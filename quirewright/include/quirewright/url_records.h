#pragma once
// What the URL road reports about each page: progress while the pages are fetched and one
// result per page at the end, with the JSON forms the front end reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace quirewright::urls {

enum class UrlConversionStatus { Processing, Success, Failed };

struct UrlConversionProgress {
  std::uint64_t current = 0;  // position in the caller's list, from 0
  std::uint64_t total = 0;
  std::string url;
  UrlConversionStatus status = UrlConversionStatus::Processing;
  std::optional<std::string> error;  // the failure's display text, with status failed only
};

struct UrlConversionResult {
  std::string url;
  bool success = false;
  std::optional<std::string> error_message;
};

// JSON forms: every key always present, in declaration order, null for an absent optional.
platform::json::Value to_json_value(const UrlConversionProgress& progress);
platform::json::Value to_json_value(const UrlConversionResult& result);
// null for no results, else the array of results in order (the shell's `url_results`).
platform::json::Value url_results_json(const std::optional<std::vector<UrlConversionResult>>& r);

}  // namespace quirewright::urls
