#include "bridge/tab_store.h"

#include <gtest/gtest.h>

namespace {

using tomeweave::services::tab_store::set_bytes;
using tomeweave::services::tab_store::TabSet;
using tomeweave::services::tab_store::TabStore;

TabSet one_tab(const std::string& name, std::size_t content_bytes = 100) {
  quirewright::tabs::TabInfo tab;
  tab.title = name;
  tab.url = "https://a.example/" + name;
  tab.content = std::string(content_bytes, 'x');
  return {tab};
}

// The page listed and converts the first set; two more arrive during the conversion. With no
// room beyond what it always keeps, the store drops only the set the page was never going to
// show (a newer one came before the conversion ended).
TEST(TabStore, KeepsTheSetThePageListsAndTheNewestWhateverTheBudget) {
  TabStore store(0);
  const std::string running = store.keep(one_tab("Running"));
  auto converting = store.use(running);
  const std::string second = store.keep(one_tab("Second"));
  const std::string newest = store.keep(one_tab("Newest"));
  EXPECT_NE(store.find(running), nullptr);
  EXPECT_EQ(store.find(second), nullptr);
  EXPECT_NE(store.find(newest), nullptr);

  // Once the page lists the newest set, the one it moved past goes; the conversion still has it.
  store.listed(newest);
  EXPECT_EQ(store.find(running), nullptr);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ((*converting)[0].title, "Running");
  EXPECT_EQ(store.bytes(), set_bytes(one_tab("Newest")));

  // A word about a set it has left behind, or about no set at all, changes nothing.
  store.listed(running);
  store.listed("unknown");
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.use("unknown"), nullptr);
}

TEST(TabStore, SetsNotYetShownGoOldestFirstOnlyPastTheBudget) {
  const std::size_t each = set_bytes(one_tab("A", 1000));
  TabStore store(3 * each);
  std::vector<std::string> keys;
  for (const char* name : {"A", "B", "C"}) keys.push_back(store.keep(one_tab(name, 1000)));
  for (const auto& key : keys) EXPECT_NE(store.find(key), nullptr);
  EXPECT_EQ(store.bytes(), 3 * each);

  // A fourth passes the budget: the oldest goes, not the one the page lists.
  store.listed(keys[1]);
  EXPECT_EQ(store.find(keys[0]), nullptr) << "older than the listed set";
  keys.push_back(store.keep(one_tab("D", 1000)));
  keys.push_back(store.keep(one_tab("E", 1000)));
  EXPECT_NE(store.find(keys[1]), nullptr) << "listed";
  EXPECT_EQ(store.find(keys[2]), nullptr) << "oldest not shown";
  EXPECT_NE(store.find(keys[3]), nullptr);
  EXPECT_NE(store.find(keys[4]), nullptr) << "newest";
  EXPECT_LE(store.bytes(), 3 * each);

  // One set larger than the whole budget is still kept while it is the newest.
  const std::string huge = store.keep(one_tab("Huge", 10 * each));
  EXPECT_NE(store.find(huge), nullptr);
  EXPECT_NE(store.find(keys[1]), nullptr);
  EXPECT_EQ(store.size(), 2u);
}

}  // namespace
