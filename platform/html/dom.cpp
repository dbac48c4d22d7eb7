#include "platform/html/dom.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace platform::html {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string element_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  return lower_ascii(std::string_view(piece.data, piece.length));
}

// Pages may nest elements without end; browsers stop nesting at this depth too. Deeper elements
// are left out and their content joins the deepest element kept, so no text is lost.
constexpr std::size_t kMaxDepth = 512;

// Copies the nodes of `from` below `to`, one node per step with an explicit stack: a recursive
// copy of a deep page runs out of call stack.
void copy_children(const GumboVector& from, Node& to) {
  struct Frame {
    const GumboVector* children;
    unsigned next;
    Node* target;
    std::size_t depth;
  };
  std::vector<Frame> stack;
  stack.push_back({&from, 0, &to, 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.children->length) {
      stack.pop_back();
      continue;
    }
    const auto& node = *static_cast<const GumboNode*>(frame.children->data[frame.next++]);
    Node* target = frame.target;
    const std::size_t depth = frame.depth;
    switch (node.type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        if (depth >= kMaxDepth) {
          stack.push_back({&node.v.element.children, 0, target, depth});
          break;
        }
        auto element = make_element(element_name(node.v.element));
        const GumboVector& attrs = node.v.element.attributes;
        for (unsigned i = 0; i < attrs.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
          // A repeated attribute keeps its first value, as browsers do.
          if (!element->has_attr(a->name)) element->set_attr(a->name, a->value);
        }
        Node* added = target->append_child(std::move(element));
        stack.push_back({&node.v.element.children, 0, added, depth + 1});
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        target->append_child(make_text(node.v.text.text));
        break;
      case GUMBO_NODE_COMMENT:
        target->append_child(make_comment(node.v.text.text));
        break;
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }
}

// Nothing reads the parser's error list, and each entry copies the stack of open elements: a
// deep page would fill memory with them.
GumboOptions parser_options() {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  return options;
}

struct GumboOutputDeleter {
  const GumboOptions* options;
  void operator()(GumboOutput* output) const { gumbo_destroy_output(options, output); }
};

using GumboOutputPtr = std::unique_ptr<GumboOutput, GumboOutputDeleter>;

GumboTag tag_of(std::string_view name) {
  std::string lowered = lower_ascii(name);
  return gumbo_tag_enum(lowered.c_str());
}

// Text inside these elements is written as it stands, never escaped.
bool is_raw_text_element(std::string_view tag) {
  static constexpr std::array<std::string_view, 8> kRaw = {
      "style", "script", "xmp", "iframe", "noembed", "noframes", "plaintext", "noscript"};
  return std::find(kRaw.begin(), kRaw.end(), tag) != kRaw.end();
}

// Visits `root` and everything below it in document order without recursion: `enter` returns
// whether to go below a node, `leave` runs after a node's children.
template <typename Enter, typename Leave>
void traverse(const Node& root, Enter&& enter, Leave&& leave) {
  if (!enter(root)) {
    leave(root);
    return;
  }
  std::vector<std::pair<const Node*, std::size_t>> stack;
  stack.emplace_back(&root, 0);
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next == node->children().size()) {
      const Node* done = node;
      stack.pop_back();
      leave(*done);
      continue;
    }
    const Node* child = node->children()[next++].get();
    if (enter(*child)) {
      stack.emplace_back(child, 0);
    } else {
      leave(*child);
    }
  }
}

void serialize_node(const Node& root, std::string& out, bool include_root) {
  traverse(
      root,
      [&](const Node& node) {
        if (&node == &root && !include_root) return true;
        switch (node.type()) {
          case NodeType::Document:
            return true;
          case NodeType::Doctype:
            out += "<!DOCTYPE ";
            out += node.tag();
            out += '>';
            return false;
          case NodeType::Text: {
            const Node* parent = node.parent();
            if (parent && parent->is_element() && is_raw_text_element(parent->tag())) {
              out += node.text();
            } else {
              out += escape_text(node.text());
            }
            return false;
          }
          case NodeType::Comment:
            out += "<!--";
            out += node.text();
            out += "-->";
            return false;
          case NodeType::Element:
            out += '<';
            out += node.tag();
            for (const auto& a : node.attributes()) {
              out += ' ';
              out += a.name;
              out += "=\"";
              out += escape_attribute(a.value);
              out += '"';
            }
            out += '>';
            return !is_void_element(node.tag());
        }
        return false;
      },
      [&](const Node& node) {
        if (&node == &root && !include_root) return;
        if (node.is_element() && !is_void_element(node.tag())) {
          out += "</";
          out += node.tag();
          out += '>';
        }
      });
}

void collect_text(const Node& root, std::string& out) {
  traverse(
      root,
      [&](const Node& node) {
        if (node.is_text() && &node != &root) out += node.text();
        return &node == &root || node.is_element();
      },
      [](const Node&) {});
}

void collect(const Node& root, const std::function<bool(const Node&)>& match,
             std::vector<Node*>& out) {
  traverse(
      root,
      [&](const Node& node) {
        if (&node != &root && match(node)) out.push_back(const_cast<Node*>(&node));
        return true;
      },
      [](const Node&) {});
}

const Node* find_in(const Node& root, const std::function<bool(const Node&)>& match) {
  const Node* found = nullptr;
  traverse(
      root,
      [&](const Node& node) {
        if (found) return false;
        if (&node != &root && match(node)) {
          found = &node;
          return false;
        }
        return true;
      },
      [](const Node&) {});
  return found;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

Node::~Node() {
  // Children are taken apart one level at a time: destroying a deep page by recursion would run
  // out of stack.
  std::vector<NodePtr> pending = std::move(children_);
  while (!pending.empty()) {
    NodePtr node = std::move(pending.back());
    pending.pop_back();
    for (auto& child : node->children_) pending.push_back(std::move(child));
    node->children_.clear();
  }
}

std::optional<std::string_view> Node::attr(std::string_view name) const {
  for (const auto& a : attributes_) {
    if (a.name == name) return std::string_view(a.value);
  }
  return std::nullopt;
}

void Node::set_attr(std::string_view name, std::string_view value) {
  for (auto& a : attributes_) {
    if (a.name == name) {
      a.value = value;
      return;
    }
  }
  attributes_.push_back({std::string(name), std::string(value)});
}

void Node::remove_attr(std::string_view name) {
  std::erase_if(attributes_, [&](const Attribute& a) { return a.name == name; });
}

void Node::remove_attrs_if(const std::function<bool(const Attribute&)>& drop) {
  std::erase_if(attributes_, drop);
}

std::vector<std::string> Node::classes() const {
  std::vector<std::string> out;
  auto value = attr("class");
  if (!value) return out;
  std::string current;
  for (char c : *value) {
    if (is_space(c)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

bool Node::has_class(std::string_view name) const {
  auto list = classes();
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::size_t Node::index_in_parent() const {
  if (!parent_) return 0;
  const auto& siblings = parent_->children_;
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    if (siblings[i].get() == this) return i;
  }
  return 0;
}

Node* Node::next_sibling() const {
  if (!parent_) return nullptr;
  std::size_t i = index_in_parent() + 1;
  return i < parent_->children_.size() ? parent_->children_[i].get() : nullptr;
}

Node* Node::previous_sibling() const {
  if (!parent_) return nullptr;
  std::size_t i = index_in_parent();
  return i > 0 ? parent_->children_[i - 1].get() : nullptr;
}

Node* Node::append_child(NodePtr child) { return insert_child(children_.size(), std::move(child)); }

Node* Node::insert_child(std::size_t index, NodePtr child) {
  if (!child) return nullptr;
  if (child->parent_) child = child->detach();
  child->parent_ = this;
  index = std::min(index, children_.size());
  auto it =
      children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(index), std::move(child));
  return it->get();
}

Node* Node::insert_before(NodePtr child, const Node* reference) {
  if (!reference || reference->parent_ != this) return append_child(std::move(child));
  return insert_child(reference->index_in_parent(), std::move(child));
}

NodePtr Node::detach() {
  if (!parent_) return nullptr;
  auto& siblings = parent_->children_;
  auto it = siblings.begin() + static_cast<std::ptrdiff_t>(index_in_parent());
  NodePtr self = std::move(*it);
  siblings.erase(it);
  parent_ = nullptr;
  return self;
}

void Node::remove() { detach(); }

NodePtr Node::replace_with(NodePtr replacement) {
  if (!parent_) return nullptr;
  Node* parent = parent_;
  std::size_t index = index_in_parent();
  NodePtr self = detach();
  parent->insert_child(index, std::move(replacement));
  return self;
}

void Node::unwrap() {
  if (!parent_) return;
  Node* parent = parent_;
  std::size_t index = index_in_parent();
  NodePtr self = detach();
  std::vector<NodePtr> moved = std::move(self->children_);
  self->children_.clear();
  for (auto& child : moved) {
    child->parent_ = nullptr;
    parent->insert_child(index++, std::move(child));
  }
}

void Node::remove_children() { children_.clear(); }

std::vector<NodePtr> Node::take_children() {
  std::vector<NodePtr> taken = std::move(children_);
  children_.clear();
  for (auto& child : taken) child->parent_ = nullptr;
  return taken;
}

NodePtr Node::clone() const {
  auto copy_of = [](const Node& node) {
    auto copy = std::make_unique<Node>(node.type_);
    copy->name_ = node.name_;
    copy->text_ = node.text_;
    copy->attributes_ = node.attributes_;
    return copy;
  };
  NodePtr root = copy_of(*this);
  std::vector<std::pair<const Node*, Node*>> pending = {{this, root.get()}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    for (const auto& child : from->children_) {
      Node* added = to->append_child(copy_of(*child));
      pending.emplace_back(child.get(), added);
    }
  }
  return root;
}

std::string Node::text_content() const {
  if (is_text()) return text_;
  std::string out;
  collect_text(*this, out);
  return out;
}

std::string Node::inner_html() const {
  std::string out;
  serialize_node(*this, out, false);
  return out;
}

std::string Node::outer_html() const {
  std::string out;
  serialize_node(*this, out, true);
  return out;
}

std::vector<Node*> Node::find_all(const std::function<bool(const Node&)>& match) const {
  std::vector<Node*> out;
  collect(*this, match, out);
  return out;
}

Node* Node::find_first(const std::function<bool(const Node&)>& match) const {
  return const_cast<Node*>(find_in(*this, match));
}

std::vector<Node*> Node::find_by_tag(std::string_view tag) const {
  return find_all([&](const Node& n) { return n.is_element(tag); });
}

std::vector<Node*> Node::find_by_attr(std::string_view name) const {
  return find_all([&](const Node& n) { return n.is_element() && n.has_attr(name); });
}

std::vector<Node*> Node::find_by_attr(std::string_view name, std::string_view value) const {
  return find_all([&](const Node& n) { return n.is_element() && n.attr(name) == value; });
}

std::vector<Node*> Node::find_by_class(std::string_view name) const {
  return find_all([&](const Node& n) { return n.is_element() && n.has_class(name); });
}

void Node::walk(const std::function<bool(Node&)>& visit) {
  // Index-based, and re-checked each step, so `visit` may remove or replace the node it is
  // given (returning false) without invalidating the walk. An explicit stack instead of
  // recursion: pages can nest deeper than a call stack goes.
  std::vector<std::pair<Node*, std::size_t>> stack = {{this, 0}};
  while (!stack.empty()) {
    auto [parent, i] = stack.back();
    if (i >= parent->children_.size()) {
      stack.pop_back();
      continue;
    }
    Node* child = parent->children_[i].get();
    bool descend = visit(*child);
    if (i < parent->children_.size() && parent->children_[i].get() == child) {
      ++stack.back().second;
      if (descend) stack.emplace_back(child, 0);
    }
  }
}

NodePtr make_element(std::string tag) {
  auto node = std::make_unique<Node>(NodeType::Element);
  node->set_tag(std::move(tag));
  return node;
}

NodePtr make_text(std::string text) {
  auto node = std::make_unique<Node>(NodeType::Text);
  node->set_text(std::move(text));
  return node;
}

NodePtr make_comment(std::string text) {
  auto node = std::make_unique<Node>(NodeType::Comment);
  node->set_text(std::move(text));
  return node;
}

Node* Document::html() const {
  return root_->find_first([](const Node& n) { return n.is_element("html"); });
}

Node* Document::head() const {
  Node* h = html();
  if (!h) return nullptr;
  for (const auto& c : h->children()) {
    if (c->is_element("head")) return c.get();
  }
  return nullptr;
}

Node* Document::body() const {
  Node* h = html();
  if (!h) return nullptr;
  for (const auto& c : h->children()) {
    if (c->is_element("body")) return c.get();
  }
  return nullptr;
}

Document parse_document(std::string_view html) {
  Document doc;
  static const GumboOptions options = parser_options();
  GumboOutputPtr output(gumbo_parse_with_options(&options, html.data(), html.size()),
                        GumboOutputDeleter{&options});
  const GumboDocument& gdoc = output->document->v.document;
  if (gdoc.has_doctype) {
    auto doctype = std::make_unique<Node>(NodeType::Doctype);
    doctype->set_tag(gdoc.name);
    doc.root().append_child(std::move(doctype));
  }
  copy_children(gdoc.children, doc.root());
  return doc;
}

Document parse_fragment(std::string_view html, std::string_view context) {
  Document doc;
  GumboOptions options = parser_options();
  options.fragment_context = tag_of(context);
  if (options.fragment_context == GUMBO_TAG_UNKNOWN) options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutputPtr output(gumbo_parse_with_options(&options, html.data(), html.size()),
                        GumboOutputDeleter{&options});
  // A fragment parse puts its nodes into a synthetic <html> root.
  if (output->root && output->root->type == GUMBO_NODE_ELEMENT) {
    copy_children(output->root->v.element.children, doc.root());
  }
  return doc;
}

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      out += "&nbsp;";
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape_attribute(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '\xC2' && i + 1 < value.size() && value[i + 1] == '\xA0') {
      out += "&nbsp;";
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

bool is_void_element(std::string_view tag) {
  static constexpr std::array<std::string_view, 17> kVoid = {
      "area", "base",  "basefont", "bgsound", "br",   "col",   "embed",  "frame", "hr",
      "img",  "input", "keygen",   "link",    "meta", "param", "source", "track"};
  return tag == "wbr" || std::find(kVoid.begin(), kVoid.end(), tag) != kVoid.end();
}

}  // namespace platform::html
