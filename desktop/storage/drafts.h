#pragma once
// Drafts of tabs or URL lists waiting to be converted. The same two records serve the database's
// `drafts` table and the older file store's `draft.json` documents, with one JSON form.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "quirewright/tabs.h"

namespace tomeweave::storage {

struct DraftTabsProject {
  std::string id;
  std::string title;
  std::uint64_t created_at = 0;
  std::vector<quirewright::tabs::TabInfo> tabs;
  std::string source;

  friend bool operator==(const DraftTabsProject&, const DraftTabsProject&) = default;
};

struct DraftUrlsProject {
  std::string id;
  std::string title;
  std::uint64_t created_at = 0;
  std::vector<std::string> urls;
  std::string source;

  friend bool operator==(const DraftUrlsProject&, const DraftUrlsProject&) = default;
};

constexpr auto json_record(platform::json::Tag<DraftTabsProject>) {
  using platform::json::field;
  using R = DraftTabsProject;
  return platform::json::record<R>("DraftTabsProject", field("id", &R::id),
                                   field("title", &R::title), field("created_at", &R::created_at),
                                   field("tabs", &R::tabs), field("source", &R::source));
}

constexpr auto json_record(platform::json::Tag<DraftUrlsProject>) {
  using platform::json::field;
  using R = DraftUrlsProject;
  return platform::json::record<R>("DraftUrlsProject", field("id", &R::id),
                                   field("title", &R::title), field("created_at", &R::created_at),
                                   field("urls", &R::urls), field("source", &R::source));
}

}  // namespace tomeweave::storage
