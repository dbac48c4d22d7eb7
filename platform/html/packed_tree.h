#pragma once
// A tree packed into one buffer, for trees that wait: a book holds every chapter until it has
// seen them all (their ids and images decide how each one's references are repaired), and a
// chapter's nodes take several times the memory of its text. Packed, a chapter costs about the
// size of its markup; it is unpacked when its turn to be written comes.

#include <cstddef>
#include <string>

#include "platform/html/dom.h"

namespace platform::html {

class PackedTree {
 public:
  PackedTree() = default;
  // The children of `root`, with every node below them: elements with their attributes in
  // order, text, comments and doctypes.
  static PackedTree pack(const Node& root);
  // A tree whose root holds what was packed, node for node.
  Document unpack() const;
  // The bytes the packed tree holds.
  std::size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

}  // namespace platform::html
