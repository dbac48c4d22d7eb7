// SVG images are XML documents that a reader may open on their own, where their scripts run.
// They are read with a namespace-aware XML parser and written again by us, so what is checked is
// what a reader sees: names by namespace, attribute values after references are resolved.

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/html/xhtml.h"
#include "platform/unicode/unicode.h"

namespace platform::html {

namespace {

constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";
constexpr std::string_view kXlinkNamespace = "http://www.w3.org/1999/xlink";
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kEmptySvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";

std::string_view text_of(const xmlChar* text) {
  return text == nullptr ? std::string_view()
                         : std::string_view(reinterpret_cast<const char*>(text));
}

std::string_view namespace_of(const xmlNode* node) {
  return node->ns == nullptr ? std::string_view() : text_of(node->ns->href);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct CharDeleter {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

// The attribute's value with character and predefined references resolved.
std::string value_of(const xmlAttr* attr) {
  std::unique_ptr<xmlChar, CharDeleter> value(xmlNodeListGetString(attr->doc, attr->children, 1));
  return std::string(text_of(value.get()));
}

// Scripts, frames, objects and foreign objects (which carry HTML) go whatever namespace they
// claim: a reader that does not know the namespace still must not be handed one.
bool drops_element(const xmlNode* node) {
  // A prefix bound to nothing, or a local name that still holds a colon after its prefix, cannot
  // be written back as namespace-well-formed XML.
  if (text_of(node->name).find(':') != std::string_view::npos) return true;
  std::string name = lowered(text_of(node->name));
  if (name == "script" || name == "foreignobject" || name == "iframe" || name == "object" ||
      name == "embed") {
    return true;
  }
  if (name != "set" && !name.starts_with("animate")) return false;
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    if (lowered(text_of(a->name)) != "attributename") continue;
    std::string target = lowered(value_of(a));
    std::size_t colon = target.rfind(':');
    if (colon != std::string::npos) target.erase(0, colon + 1);
    if (target == "href") return true;
  }
  return false;
}

void append_escaped(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      default:
        out += c;
    }
  }
}

class Writer {
 public:
  std::string write(const xmlNode* root) {
    struct Frame {
      const xmlNode* node;
      const xmlNode* next;
      std::string_view default_namespace;
    };
    std::vector<Frame> stack;
    open(root, std::string_view());
    if (!has_written_children(root)) {
      out_ += "/>";
      return std::move(out_);
    }
    out_ += '>';
    stack.push_back({root, root->children, namespace_of(root)});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const xmlNode* child = frame.next;
      if (child == nullptr) {
        close(frame.node);
        stack.pop_back();
        continue;
      }
      frame.next = child->next;
      switch (child->type) {
        case XML_ELEMENT_NODE: {
          if (drops_element(child)) break;
          std::string_view inherited = frame.default_namespace;
          open(child, inherited);
          if (!has_written_children(child)) {
            out_ += "/>";
            break;
          }
          out_ += '>';
          stack.push_back({child, child->children, namespace_of(child)});
          break;
        }
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
          append_escaped(out_, text_of(child->content), false);
          break;
        default:
          // Comments, processing instructions and entity references carry nothing an image
          // needs.
          break;
      }
    }
    return std::move(out_);
  }

 private:
  void open(const xmlNode* node, std::string_view inherited) {
    out_ += '<';
    out_ += text_of(node->name);
    std::string_view ns = namespace_of(node);
    if (ns != inherited) {
      out_ += " xmlns=\"";
      append_escaped(out_, ns, true);
      out_ += '"';
    }
    bool declared_xlink = false;
    int other = 0;
    for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
      std::string name = lowered(text_of(a->name));
      if (name.starts_with("on")) continue;
      if (name.find(':') != std::string::npos) continue;
      std::string value = value_of(a);
      if (is_scripted_url(value)) continue;
      std::string_view attr_ns = a->ns == nullptr ? std::string_view() : text_of(a->ns->href);
      out_ += ' ';
      if (attr_ns == kXlinkNamespace) {
        if (!declared_xlink) {
          out_ += "xmlns:xlink=\"";
          out_ += kXlinkNamespace;
          out_ += "\" ";
          declared_xlink = true;
        }
        out_ += "xlink:";
      } else if (attr_ns == kXmlNamespace) {
        out_ += "xml:";
      } else if (!attr_ns.empty()) {
        std::string prefix = "a" + std::to_string(other++);
        out_ += "xmlns:" + prefix + "=\"";
        append_escaped(out_, attr_ns, true);
        out_ += "\" " + prefix + ":";
      }
      out_ += text_of(a->name);
      out_ += "=\"";
      append_escaped(out_, value, true);
      out_ += '"';
    }
  }

  static bool has_written_children(const xmlNode* node) {
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
      if (child->type == XML_ELEMENT_NODE && !drops_element(child)) return true;
      if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
          child->content != nullptr && child->content[0] != 0) {
        return true;
      }
    }
    return false;
  }

  void close(const xmlNode* node) {
    out_ += "</";
    out_ += text_of(node->name);
    out_ += '>';
  }

  std::string out_;
};

}  // namespace

std::string sanitize_svg(std::string_view xml) {
  static const bool initialised = [] {
    xmlInitParser();
    return true;
  }();
  (void)initialised;
  if (xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::string(kEmptySvg);
  }
  // No network, no external DTD, no entity substitution: an image must not pull in files.
  std::unique_ptr<xmlDoc, DocDeleter> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) return std::string(kEmptySvg);
  // Declared entities could hide a scheme from the check or expand without bound.
  if (doc->intSubset != nullptr &&
      (doc->intSubset->entities != nullptr || doc->intSubset->pentities != nullptr)) {
    return std::string(kEmptySvg);
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || namespace_of(root) != kSvgNamespace ||
      std::string_view(text_of(root->name)) != "svg") {
    return std::string(kEmptySvg);
  }
  std::string out = Writer().write(root);
  if (!platform::unicode::is_valid_utf8(out)) return std::string(kEmptySvg);
  return out;
}

}  // namespace platform::html
