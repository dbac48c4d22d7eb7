#pragma once
// A tree packed into one buffer, for trees that wait: a book holds every chapter until it has
// seen them all (their ids and images decide how each one's references are repaired), and a
// chapter's nodes take several times the memory of its text. Packed, a chapter costs about the
// size of its markup; it is unpacked when its turn to be written comes.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

  // Hands every element's tag and attributes to `edit` in document order; what `edit` leaves in
  // the list (changed, added or removed) is what the element then holds.
  void edit_attributes(
      const std::function<void(std::string_view tag, std::vector<Attribute>& attributes)>& edit);

  // Writes a tree record by record in document order, as pack() writes one; its root's children
  // are what is written at the top.
  class Builder {
   public:
    // An element, its `attributes` attributes next, then its children until end().
    void start(std::string_view tag, std::size_t attributes);
    void attribute(std::string_view name, std::string_view value);
    void end();
    void text(std::string_view text);
    PackedTree finish();

   private:
    std::string bytes_;
  };

 private:
  std::string bytes_;
};

}  // namespace platform::html
