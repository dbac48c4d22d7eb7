#include "bridge/tab_store.h"

#include "platform/crypto/crypto.h"

namespace tomeweave::services::tab_store {

std::string TabStore::keep(TabSet tabs) {
  auto shared = std::make_shared<const TabSet>(std::move(tabs));
  // 128 bits from the secure source; a failing source still gives a unique, unguessable v4 UUID.
  auto random = platform::crypto::random_bytes(16);
  std::string key = random ? platform::crypto::to_hex(*random) : platform::crypto::uuid_v4();
  std::lock_guard lock(mutex_);
  sets_.emplace_back(key, std::move(shared));
  while (sets_.size() > capacity_) sets_.pop_front();
  return key;
}

std::shared_ptr<const TabSet> TabStore::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  for (const auto& [stored, set] : sets_) {
    if (stored == key) return set;
  }
  return nullptr;
}

std::shared_ptr<const TabSet> TabStore::use(const std::string& key) {
  std::lock_guard lock(mutex_);
  for (auto it = sets_.begin(); it != sets_.end(); ++it) {
    if (it->first != key) continue;
    auto set = it->second;
    sets_.erase(sets_.begin(), it);
    return set;
  }
  return nullptr;
}

std::size_t TabStore::size() const {
  std::lock_guard lock(mutex_);
  return sets_.size();
}

TabStore& tab_store() {
  static TabStore* store = new TabStore();
  return *store;
}

platform::json::Value summary_json(const TabSet& tabs) {
  using platform::json::Value;
  platform::json::Array entries;
  entries.reserve(tabs.size());
  for (const auto& tab : tabs) {
    entries.emplace_back(platform::json::Object{
        {"image_count", Value(static_cast<std::uint64_t>(tab.images.size()))},
        {"title", Value(tab.title)},
        {"url", Value(tab.url)}});
  }
  return Value(std::move(entries));
}

}  // namespace tomeweave::services::tab_store
