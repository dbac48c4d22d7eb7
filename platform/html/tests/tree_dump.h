#pragma once
// A tree as text for comparisons: every node with its kind, name, attributes in order and text, so
// that text split into two nodes, or joined, shows.

#include <string>

#include "platform/html/dom.h"

namespace platform::html::testing {

inline void dump(const Node& node, std::string& out, int depth) {
  for (const NodePtr& child : node.children()) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    switch (child->type()) {
      case NodeType::Element:
        out += "<" + child->tag();
        for (const Attribute& a : child->attributes()) out += " " + a.name + "=[" + a.value + "]";
        out += ">\n";
        dump(*child, out, depth + 1);
        break;
      case NodeType::Text:
        out += "text[" + child->text() + "]\n";
        break;
      case NodeType::Comment:
        out += "comment[" + child->text() + "]\n";
        break;
      default:
        out += "other\n";
    }
  }
}

inline std::string dump(const Node& root) {
  std::string out;
  dump(root, out, 0);
  return out;
}

}  // namespace platform::html::testing
