#pragma once
// Tab sets received from the browser extension stay in the back end: the page is shown only
// what it lists (titles, addresses, image counts) and names a set by its key when it converts.
// Image bytes never cross into the web view, where their JSON form costs many times their size.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "quirewright/tabs.h"

namespace tomeweave::services::tab_store {

using TabSet = std::vector<quirewright::tabs::TabInfo>;

class TabStore {
 public:
  // The page shows one set and may hold one more back during a conversion, so two are kept;
  // an older set goes when a third arrives (a conversion already running keeps its own).
  explicit TabStore(std::size_t capacity = 2) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Keeps the set and returns its key: random, so a page can only name a set it was shown.
  std::string keep(TabSet tabs);
  // The set under `key`, shared with whoever converts it; nothing when it is unknown or gone.
  std::shared_ptr<const TabSet> find(const std::string& key) const;
  // The set under `key` for a conversion. The sets kept before it go: the page converting a set
  // lists that one and can no longer name an older one, which would otherwise stay (tens of
  // megabytes each) until newer sets pushed it out.
  std::shared_ptr<const TabSet> use(const std::string& key);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::deque<std::pair<std::string, std::shared_ptr<const TabSet>>> sets_;
};

// The process's store, shared by the bridge and the conversion command.
TabStore& tab_store();

// The `tabs_received` entries of a set: what the Tabs page lists.
platform::json::Value summary_json(const TabSet& tabs);

}  // namespace tomeweave::services::tab_store
