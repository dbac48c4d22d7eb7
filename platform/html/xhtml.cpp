#include "platform/html/xhtml.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "platform/unicode/unicode.h"

namespace platform::html {

namespace {

constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";
constexpr std::string_view kMathNamespace = "http://www.w3.org/1998/Math/MathML";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lower(std::string_view text, std::string_view lower_word) {
  return text.size() == lower_word.size() &&
         std::equal(text.begin(), text.end(), lower_word.begin(),
                    [](char a, char b) { return lower(a) == b; });
}

bool starts_with_lower(std::string_view text, std::string_view lower_word) {
  return text.size() >= lower_word.size() &&
         equals_lower(text.substr(0, lower_word.size()), lower_word);
}

// The local part of a possibly prefixed name ("xlink:href" -> "href").
std::string_view local_name(std::string_view name) {
  std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool dropped_with_contents(std::string_view tag) {
  static constexpr std::array<std::string_view, 5> kDropped = {"script", "iframe", "object",
                                                               "embed", "foreignobject"};
  return std::find(kDropped.begin(), kDropped.end(), tag) != kDropped.end();
}

// SMIL animations can set a link to any value at run time, whatever the link said first.
bool animates_link(const Node& node) {
  std::string_view tag = node.tag();
  if (!equals_lower(tag, "set") && !starts_with_lower(tag, "animate")) return false;
  for (const Attribute& a : node.attributes()) {
    if (equals_lower(a.name, "attributename") && equals_lower(local_name(a.value), "href")) {
      return true;
    }
  }
  return false;
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// An XML name without a prefix: the parser keeps whatever a page wrote ("a<b", "x:y"), and any
// of those would make the chapter unreadable or bind an undeclared prefix.
bool is_plain_xml_name(std::string_view name) {
  if (name.empty() || !is_name_start(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), is_name_char);
}

bool is_page_hint(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kHints = {
      "loading", "decoding", "sizes", "srcset", "crossorigin", "referrerpolicy", "fetchpriority"};
  if (std::find(kHints.begin(), kHints.end(), name) != kHints.end()) return true;
  return name.size() > 5 && name.starts_with("data-");
}

bool allowed_in_xml(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

void append_escaped(std::string& out, std::string_view text, bool attribute) {
  std::size_t pos = 0;
  char32_t c = 0;
  while (platform::unicode::next_scalar(text, pos, c)) {
    switch (c) {
      case U'&':
        out += "&amp;";
        break;
      case U'<':
        out += "&lt;";
        break;
      case U'>':
        out += "&gt;";
        break;
      case U'"':
        if (attribute) {
          out += "&quot;";
        } else {
          out += '"';
        }
        break;
      default:
        if (allowed_in_xml(c)) platform::unicode::append_utf8(out, c);
    }
  }
}

std::string xml_chars_only(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  char32_t c = 0;
  while (platform::unicode::next_scalar(text, pos, c)) {
    if (allowed_in_xml(c)) platform::unicode::append_utf8(out, c);
  }
  return out;
}

struct OutAttribute {
  std::string_view name;
  std::string value;
};

// The attributes an element keeps, in source order.
std::vector<OutAttribute> kept_attributes(const Node& node, const XhtmlOptions& options) {
  std::vector<OutAttribute> out;
  const bool has_plain_href = node.has_attr("href");
  for (const Attribute& a : node.attributes()) {
    std::string_view name = a.name;
    // SVG links come as "xlink:href"; the plain form means the same and needs no prefix.
    if (name == "xlink:href" && !has_plain_href) name = "href";
    if (name != "xml:lang" && name != "xml:space" && name != "epub:type" &&
        !is_plain_xml_name(name)) {
      continue;
    }
    if (name == "xmlns" || starts_with_lower(name, "on")) continue;
    if (options.drop_page_hints && is_page_hint(name)) continue;
    // Checked as it will be written: dropping a character XML cannot carry must not join a
    // scheme back together ("java&#4;script:").
    std::string value = xml_chars_only(a.value);
    if (options.rewrite) {
      if (auto replaced = options.rewrite(node.tag(), name, value)) {
        value = xml_chars_only(*replaced);
      }
    }
    if (is_scripted_url(value)) continue;
    out.push_back({name, std::move(value)});
  }
  return out;
}

void open_element(std::string& out, const Node& node, const XhtmlOptions& options) {
  out += '<';
  out += node.tag();
  if (node.tag() == "svg") {
    out += " xmlns=\"";
    out += kSvgNamespace;
    out += '"';
  } else if (node.tag() == "math") {
    out += " xmlns=\"";
    out += kMathNamespace;
    out += '"';
  }
  for (const OutAttribute& a : kept_attributes(node, options)) {
    // The structural semantics attribute of books; its prefix is declared where it is used.
    if (a.name == "epub:type") out += " xmlns:epub=\"http://www.idpf.org/2007/ops\"";
    out += ' ';
    out += a.name;
    out += "=\"";
    append_escaped(out, a.value, true);
    out += '"';
  }
}

}  // namespace

bool is_scripted_url(std::string_view value) {
  // Browsers strip leading and trailing C0 controls and spaces, and drop tabs and line breaks
  // anywhere, before they read the scheme.
  std::size_t begin = 0;
  std::size_t end = value.size();
  while (begin < end && static_cast<unsigned char>(value[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(value[end - 1]) <= 0x20) --end;
  std::string head;
  for (std::size_t i = begin; i < end && head.size() < 24; ++i) {
    char c = value[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    head += lower(c);
  }
  if (head.starts_with("javascript:") || head.starts_with("vbscript:")) return true;
  if (!head.starts_with("data:")) return false;
  std::string_view type = std::string_view(head).substr(5);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\f')) type.remove_prefix(1);
  return type.starts_with("text/html");
}

std::string write_xhtml(const Node& root, const XhtmlOptions& options) {
  std::string out;
  // Explicit stack: a page may nest elements far deeper than a call stack goes.
  struct Frame {
    const Node* node;
    std::size_t next;
    bool written;  // false when the element was unwrapped: its end tag is left out too
  };
  std::vector<Frame> stack;
  stack.push_back({&root, 0, false});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.node->children().size()) {
      if (frame.written) {
        out += "</";
        out += frame.node->tag();
        out += '>';
      }
      stack.pop_back();
      continue;
    }
    const Node& child = *frame.node->children()[frame.next++];
    switch (child.type()) {
      case NodeType::Text:
        append_escaped(out, child.text(), false);
        break;
      case NodeType::Element: {
        if (dropped_with_contents(child.tag()) || animates_link(child)) break;
        if (!is_plain_xml_name(child.tag())) {
          stack.push_back({&child, 0, false});
          break;
        }
        open_element(out, child, options);
        if (is_void_element(child.tag())) {
          out += " />";
          break;
        }
        out += '>';
        stack.push_back({&child, 0, true});
        break;
      }
      case NodeType::Document:
        stack.push_back({&child, 0, false});
        break;
      case NodeType::Comment:
      case NodeType::Doctype:
        break;
    }
  }
  return out;
}

std::string fragment_to_xhtml(std::string_view html, const XhtmlOptions& options) {
  // The parser would turn characters XML cannot carry into U+FFFD; they go before it sees them.
  Document doc = parse_fragment(xml_chars_only(html));
  return write_xhtml(doc.root(), options);
}

}  // namespace platform::html
