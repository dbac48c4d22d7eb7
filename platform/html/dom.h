#pragma once
// A small mutable HTML tree. Pages are parsed with gumbo (which is read-only) and copied into
// these nodes so that the article extractor and the Markdown converter can prune and rewrite
// them freely, then serialise the result back to HTML.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::html {

enum class NodeType { Document, Element, Text, Comment, Doctype };

class Node;
using NodePtr = std::unique_ptr<Node>;

struct Attribute {
  std::string name;
  std::string value;
};

class Node {
 public:
  explicit Node(NodeType type) : type_(type) {}
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  NodeType type() const { return type_; }
  bool is_element() const { return type_ == NodeType::Element; }
  bool is_text() const { return type_ == NodeType::Text; }
  bool is_element(std::string_view tag) const { return is_element() && name_ == tag; }

  // Element: lower-case tag name. Doctype: the doctype name. Otherwise empty.
  const std::string& tag() const { return name_; }
  void set_tag(std::string tag) { name_ = std::move(tag); }

  // Text and comment nodes: their (decoded) text. Elements: empty.
  const std::string& text() const { return text_; }
  void set_text(std::string text) { text_ = std::move(text); }
  void append_text(std::string_view more) { text_ += more; }

  // Attributes keep their source order; names are lower-case as the parser reports them.
  const std::vector<Attribute>& attributes() const { return attributes_; }
  std::optional<std::string_view> attr(std::string_view name) const;
  bool has_attr(std::string_view name) const { return attr(name).has_value(); }
  void set_attr(std::string_view name, std::string_view value);
  void remove_attr(std::string_view name);
  // Removes every attribute for which `drop(name, value)` is true.
  void remove_attrs_if(const std::function<bool(const Attribute&)>& drop);
  // The white-space separated tokens of the class attribute.
  std::vector<std::string> classes() const;
  bool has_class(std::string_view name) const;

  Node* parent() const { return parent_; }
  const std::vector<NodePtr>& children() const { return children_; }
  Node* first_child() const { return children_.empty() ? nullptr : children_.front().get(); }
  Node* last_child() const { return children_.empty() ? nullptr : children_.back().get(); }
  Node* next_sibling() const;
  Node* previous_sibling() const;
  std::size_t index_in_parent() const;

  // Tree changes. Each returns the node now in the tree (or the detached node).
  Node* append_child(NodePtr child);
  Node* insert_child(std::size_t index, NodePtr child);
  Node* insert_before(NodePtr child, const Node* reference);
  // Takes this node out of its parent and hands it back; nullptr when it has no parent.
  NodePtr detach();
  // Takes this node out of its parent and destroys it. `this` is dangling afterwards.
  void remove();
  // Puts `replacement` where this node stands and returns the removed node.
  NodePtr replace_with(NodePtr replacement);
  // Moves the children into the parent in this node's place and removes the node.
  void unwrap();
  void remove_children();
  // Hands all children over at once (they have no parent afterwards): rebuilding a long child
  // list through this costs linear time, where detaching children one by one costs quadratic.
  std::vector<NodePtr> take_children();
  NodePtr clone() const;

  // A number an algorithm may keep on a node, such as an index into a table of its own; it is
  // not part of the document (new nodes and copies start at 0), so it is writable through const.
  std::size_t scratch() const { return scratch_; }
  void set_scratch(std::size_t value) const { scratch_ = value; }

  // Concatenated text of all descendant text nodes.
  std::string text_content() const;
  std::string inner_html() const;
  std::string outer_html() const;

  // Depth-first, document order, this node excluded.
  std::vector<Node*> find_all(const std::function<bool(const Node&)>& match) const;
  Node* find_first(const std::function<bool(const Node&)>& match) const;
  std::vector<Node*> find_by_tag(std::string_view tag) const;
  std::vector<Node*> find_by_attr(std::string_view name) const;
  std::vector<Node*> find_by_attr(std::string_view name, std::string_view value) const;
  std::vector<Node*> find_by_class(std::string_view name) const;
  // Visits every descendant in document order; return false from `visit` to skip a subtree.
  void walk(const std::function<bool(Node&)>& visit);

 private:
  NodeType type_;
  std::string name_;
  std::string text_;
  std::vector<Attribute> attributes_;
  Node* parent_ = nullptr;
  std::vector<NodePtr> children_;
  mutable std::size_t scratch_ = 0;
};

NodePtr make_element(std::string tag);
NodePtr make_text(std::string text);
NodePtr make_comment(std::string text);

// A parsed page. For a full document the root holds the doctype (if any) and <html>, which
// always has <head> and <body>; for a fragment the root holds the fragment's top-level nodes.
class Document {
 public:
  Document() : root_(std::make_unique<Node>(NodeType::Document)) {}

  Node& root() { return *root_; }
  const Node& root() const { return *root_; }
  Node* html() const;
  Node* head() const;
  Node* body() const;

  // Full document: doctype and <html>. Fragment: the top-level nodes' HTML.
  std::string serialize() const { return root_->inner_html(); }

 private:
  NodePtr root_;
};

// Parses a whole page; never fails (HTML5 parsing repairs any input).
Document parse_document(std::string_view page);
// Parses markup as the children of a `context` element (default <body>).
Document parse_fragment(std::string_view markup, std::string_view context = "body");
// How many times the process has parsed markup (calls of the two functions above). The roads'
// tests read it to show how often a chapter is parsed.
std::size_t parse_count();

// Elements that never have children or an end tag.
bool is_void_element(std::string_view tag);

}  // namespace platform::html
