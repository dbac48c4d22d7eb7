#include "platform/html/packed_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::html {
namespace {

// Whether two trees hold the same nodes: kinds, names, attributes in order, texts and children.
bool same_tree(const Node& a, const Node& b) {
  if (a.type() != b.type() || a.tag() != b.tag() || a.text() != b.text() ||
      a.children().size() != b.children().size() ||
      a.attributes().size() != b.attributes().size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.attributes().size(); ++i) {
    if (a.attributes()[i].name != b.attributes()[i].name ||
        a.attributes()[i].value != b.attributes()[i].value) {
      return false;
    }
  }
  for (std::size_t i = 0; i < a.children().size(); ++i) {
    if (a.children()[i]->parent() != &a || b.children()[i]->parent() != &b) return false;
    if (!same_tree(*a.children()[i], *b.children()[i])) return false;
  }
  return true;
}

TEST(PackedTree, UnpacksNodeForNode) {
  const std::string long_text(70000, 'x');  // lengths that take several bytes to write
  const std::vector<std::string> pages = {
      "",
      "plain text",
      "<!DOCTYPE html><html><head><title>T</title></head><body><!-- note --></body></html>",
      "<p id='a' class='b c' data-x=''>one <b>two</b><br>three</p><p>\xE2\x82\xAC &amp; &lt;</p>",
      "<table><tr><td colspan=2>cell</td></tr></table><svg><circle r='1'/></svg>",
      "<p title='" + long_text + "'>" + long_text + "</p>",
  };
  for (const std::string& page : pages) {
    Document original = parse_document(page);
    PackedTree packed = PackedTree::pack(original.root());
    Document back = packed.unpack();
    EXPECT_TRUE(same_tree(original.root(), back.root())) << page.substr(0, 80);
    EXPECT_EQ(back.serialize(), original.serialize()) << page.substr(0, 80);
  }
}

// Trees built by hand: a document node inside a tree, adjacent text nodes and empty ones stay
// as they were, and so does nesting far deeper than a call stack goes.
TEST(PackedTree, KeepsTreesTheParserWouldNotMake) {
  Document built;
  Node& root = built.root();
  root.append_child(make_text("a"));
  root.append_child(make_text(""));
  root.append_child(make_text("b"));
  Node* inner = root.append_child(std::make_unique<Node>(NodeType::Document));
  inner->append_child(make_element("span"))->append_child(make_comment("c"));
  Node* deep = root.append_child(make_element("div"));
  for (int i = 0; i < 200000; ++i) deep = deep->append_child(make_element("div"));
  deep->append_child(make_text("bottom"));
  Document back = PackedTree::pack(root).unpack();
  ASSERT_EQ(back.root().children().size(), 5u);
  EXPECT_EQ(back.root().children()[3]->type(), NodeType::Document);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(same_tree(*root.children()[i], *back.root().children()[i])) << i;
  }
  // The deep chain, a step at a time.
  const Node* a = root.children()[4].get();
  const Node* b = back.root().children()[4].get();
  int depth = 0;
  while (!a->children().empty() && !b->children().empty() && a->tag() == b->tag()) {
    a = a->children()[0].get();
    b = b->children()[0].get();
    ++depth;
  }
  EXPECT_EQ(depth, 200001);
  EXPECT_EQ(b->text(), "bottom");
  EXPECT_EQ(PackedTree().unpack().root().children().size(), 0u);
}

// Attributes changed, added and removed on the packed form are those of the tree unpacked after.
TEST(PackedTree, EditsAttributesInPlace) {
  Document page = parse_fragment(
      "<p id=a class=c>one<b id=b>two</b></p><!-- c --><img src=x.png alt=''><br>three");
  PackedTree packed = PackedTree::pack(page.root());
  std::vector<std::string> seen;
  packed.edit_attributes([&](std::string_view tag, std::vector<Attribute>& attributes) {
    seen.emplace_back(tag);
    std::erase_if(attributes, [](const Attribute& a) { return a.name == "id"; });
    for (Attribute& a : attributes) a.value += "!";
    if (tag == "br") attributes.push_back({"class", "new"});
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"p", "b", "img", "br"}));
  for (Node* n : page.root().find_all([](const Node& n) { return n.is_element(); })) {
    n->remove_attr("id");
    std::vector<Attribute> kept = n->attributes();
    for (const Attribute& a : kept) n->set_attr(a.name, a.value + "!");
    if (n->tag() == "br") n->set_attr("class", "new");
  }
  EXPECT_TRUE(same_tree(packed.unpack().root(), page.root()));
}

}  // namespace
}  // namespace platform::html
