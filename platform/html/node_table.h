#pragma once
// Facts that an algorithm keeps about the nodes of a tree, found through the nodes' scratch
// number instead of a hash of their address.

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

#include "platform/html/dom.h"

namespace platform::html {

// A stamp that no table of the process had before: tables of every kind share one count.
inline std::size_t next_node_table_stamp() {
  // Each table may number up to 2^32 nodes per stamp; 2^32 stamps outlast any process.
  static_assert(sizeof(std::size_t) >= 8);
  static std::atomic<std::size_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed) << 32;
}

// Facts about nodes kept in an array that the nodes index through their scratch number, so that
// a whole page is looked at without hashing. The number is the table's stamp plus the index, and
// stamps are never reused in the process: a node made after its address was freed (whose number
// starts at 0), a node numbered by another table, or one numbered before the table was cleared
// finds nothing, where a bare index could name the entry of a freed node at the same address and
// hand over its facts, so that the result would depend on the allocator's history.
template <typename Facts>
class NodeTable {
 public:
  NodeTable() : stamp_(next_node_table_stamp()) {}

  const Facts* find(const Node* n) const {
    const std::size_t s = n->scratch();
    if (s < stamp_ || s - stamp_ >= entries_.size()) return nullptr;
    const auto& entry = entries_[s - stamp_];
    return entry.first == n ? &entry.second : nullptr;
  }
  Facts& set(const Node* n, Facts f) {
    n->set_scratch(stamp_ + entries_.size());
    entries_.emplace_back(n, std::move(f));
    return entries_.back().second;
  }
  void clear() {
    entries_.clear();
    stamp_ = next_node_table_stamp();
  }

 private:
  std::size_t stamp_;
  std::vector<std::pair<const Node*, Facts>> entries_;
};

}  // namespace platform::html
