#include "platform/html/node_table.h"

#include <gtest/gtest.h>

#include <new>

namespace platform::html {
namespace {

TEST(NodeTable, FindsOnlyWhatItNumberedItself) {
  NodeTable<int> table;
  Node a(NodeType::Element), b(NodeType::Element);
  table.set(&a, 1);
  EXPECT_EQ(*table.find(&a), 1);
  EXPECT_EQ(table.find(&b), nullptr);  // never numbered

  // Numbered by another table, or before a clear: the number names nothing here.
  NodeTable<int> other;
  other.set(&b, 2);
  EXPECT_EQ(table.find(&b), nullptr);
  table.clear();
  EXPECT_EQ(table.find(&a), nullptr);
}

TEST(NodeTable, ANodeMadeWhereAFreedOneLivedFindsNothing) {
  NodeTable<int> table;
  alignas(Node) unsigned char place[sizeof(Node)];
  auto* first = new (place) Node(NodeType::Text);
  table.set(first, 7);
  first->~Node();
  // The same address, the number a new node starts with.
  auto* second = new (place) Node(NodeType::Text);
  EXPECT_EQ(table.find(second), nullptr);
  second->~Node();
}

}  // namespace
}  // namespace platform::html
