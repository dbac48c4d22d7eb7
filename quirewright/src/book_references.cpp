#include "book_references.h"

#include <algorithm>
#include <optional>

#include "platform/html/text_forms.h"
#include "platform/unicode/unicode.h"
#include "platform/url/url.h"

namespace quirewright::epub_generator::detail {

namespace {

using platform::html::Document;
using platform::html::is_html_space;
using platform::html::Node;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_html_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_html_space(text.back())) text.remove_suffix(1);
  return text;
}

// An id as a book may carry it: non-empty and without white space.
std::string id_form(std::string_view raw) {
  std::string out(raw);
  std::replace_if(out.begin(), out.end(), is_html_space, '_');
  return out;
}

// A link's fragment names an id once its escapes are undone; one that does not decode to
// text is compared as written.
std::string fragment_target(std::string_view fragment) {
  std::string out;
  out.reserve(fragment.size());
  for (std::size_t i = 0; i < fragment.size(); ++i) {
    if (fragment[i] == '%' && i + 2 < fragment.size() && is_hex(fragment[i + 1]) &&
        is_hex(fragment[i + 2])) {
      out += static_cast<char>(hex_value(fragment[i + 1]) * 16 + hex_value(fragment[i + 2]));
      i += 2;
    } else {
      out += fragment[i];
    }
  }
  if (!platform::unicode::is_valid_utf8(out)) out = std::string(fragment);
  return id_form(out);
}

// The scheme of an absolute reference, lower-cased; empty for a relative one.
std::string scheme_of(std::string_view ref) {
  if (ref.empty() || !((ref[0] >= 'a' && ref[0] <= 'z') || (ref[0] >= 'A' && ref[0] <= 'Z'))) {
    return {};
  }
  for (std::size_t i = 1; i < ref.size(); ++i) {
    char c = ref[i];
    if (c == ':') {
      std::string scheme;
      for (char s : ref.substr(0, i)) scheme += lower(s);
      return scheme;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return {};
  }
  return {};
}

// A web address as the URL parser writes it, repaired; nothing when it is no address at all.
std::optional<std::string> web_address(std::string_view ref) {
  auto parsed = platform::url::Url::parse(ref);
  if (!parsed || !parsed->has_host() || parsed->host().empty()) return std::nullopt;
  return repair_uri(parsed->href());
}

}  // namespace

// A named anchor becomes an id, which is what a fragment can reach.
void anchors_to_ids(Node& root) {
  root.walk([&](Node& n) {
    if (!n.is_element("a")) return true;
    if (auto name = n.attr("name")) {
      std::string form = id_form(*name);
      n.remove_attr("name");
      if (!n.has_attr("id") && !form.empty()) n.set_attr("id", form);
    }
    return true;
  });
}

// Unique, well-formed ids: the first of equal ids keeps it.
namespace {

// What becomes of an element's id: its settled form, or nothing when it must go (it is empty, or
// an element before holds it).
std::optional<std::string> settled(std::string_view id, std::set<std::string>& ids) {
  std::string form = id_form(id);
  if (form.empty() || ids.count(form) != 0) return std::nullopt;
  ids.insert(form);
  return form;
}

}  // namespace

std::set<std::string> settle_ids(Node& root) {
  std::set<std::string> ids;
  root.walk([&](Node& n) {
    if (!n.is_element()) return true;
    if (auto id = n.attr("id")) {
      if (std::optional<std::string> form = settled(*id, ids)) {
        if (*form != *id) n.set_attr("id", *form);
      } else {
        n.remove_attr("id");
      }
    }
    return true;
  });
  return ids;
}

void settle_id(std::vector<platform::html::Attribute>& attributes, std::set<std::string>& ids) {
  auto id = std::find_if(attributes.begin(), attributes.end(),
                         [](const platform::html::Attribute& a) { return a.name == "id"; });
  if (id == attributes.end()) return;
  if (std::optional<std::string> form = settled(id->value, ids)) {
    id->value = std::move(*form);
  } else {
    std::erase_if(attributes, [](const platform::html::Attribute& a) { return a.name == "id"; });
  }
}

namespace {

class Repairer {
 public:
  Repairer(const BookReferences& book, std::vector<std::set<std::string>> ids)
      : book_(book), ids_(std::move(ids)) {
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      for (const std::string& id : ids_[i]) owner_.emplace(id, i);
    }
    for (std::size_t i = 0; i < book_.documents.size(); ++i)
      document_index_[book_.documents[i]] = i;
  }

  void run(Node& root, std::size_t chapter) const {
    std::vector<Node*> unwrap;
    std::vector<Node*> remove;
    std::vector<Node*> images;
    root.walk([&](Node& n) {
      if (!n.is_element()) return true;
      const std::string& tag = n.tag();
      if (tag == "a" || tag == "area") {
        if (auto href = n.attr("href")) {
          if (auto kept = link(*href, chapter)) {
            if (*kept != *href) n.set_attr("href", *kept);
          } else if (tag == "a") {
            unwrap.push_back(&n);
          } else {
            remove.push_back(&n);
          }
        }
      }
      if (auto src = n.attr("src"); src && !in_book(*src)) {
        if (tag == "img") {
          images.push_back(&n);
        } else if (tag == "source" || tag == "track") {
          remove.push_back(&n);
        } else {
          n.remove_attr("src");
        }
      }
      if (auto poster = n.attr("poster"); poster && !in_book(*poster)) n.remove_attr("poster");
      return true;
    });
    for (Node* img : images) replace_image(*img);
    for (Node* n : remove) n->remove();
    // Inner links first, so that an outer one is never unwrapped before its children.
    for (auto it = unwrap.rbegin(); it != unwrap.rend(); ++it) {
      (*it)->remove_attr("href");
      if ((*it)->has_attr("id")) continue;  // still a link target: keep the element
      (*it)->unwrap();
    }
  }

 private:
  bool in_book(std::string_view ref) const {
    std::string_view t = trim(ref);
    if (t.starts_with("data:image/")) return true;
    return book_.members.count(std::string(t)) != 0;
  }

  std::optional<std::string> fragment_link(std::string_view fragment, std::size_t chapter) const {
    std::string target = fragment_target(fragment);
    if (ids_[chapter].count(target) != 0) return "#" + repair_uri(target, true);
    if (book_.link_across_chapters) {
      auto it = owner_.find(target);
      if (it != owner_.end() && it->second < book_.documents.size()) {
        return book_.documents[it->second] + "#" + repair_uri(target, true);
      }
    }
    return std::nullopt;
  }

  // The reference to keep for a link, or nothing when the link must go.
  std::optional<std::string> link(std::string_view raw, std::size_t chapter) const {
    std::string_view ref = trim(raw);
    if (ref.empty() || ref == "#") return std::string(ref);
    if (ref.front() == '#') return fragment_link(ref.substr(1), chapter);
    const std::string scheme = scheme_of(ref);
    if (scheme == "http" || scheme == "https" || scheme == "ftp") return web_address(ref);
    if (scheme == "mailto" || scheme == "tel") return repair_uri(ref);
    // about:, file:, data:, browser-internal and unregistered schemes lead nowhere in a book.
    if (!scheme.empty()) return std::nullopt;
    if (ref.starts_with("//")) return web_address("https:" + std::string(ref));
    // A relative reference: another chapter (with one of its ids) or a member of the book.
    std::size_t hash = ref.find('#');
    std::string path(ref.substr(0, hash));
    auto doc = document_index_.find(path);
    if (doc != document_index_.end()) {
      if (hash != std::string_view::npos) {
        std::string target = fragment_target(ref.substr(hash + 1));
        if (ids_[doc->second].count(target) != 0) return path + "#" + repair_uri(target, true);
      }
      return path;
    }
    // A hyperlink may only lead to a page; images and the stylesheet are no place to go.
    if (path.ends_with(".xhtml") && book_.members.count(path) != 0) return path;
    return std::nullopt;
  }

  // An image the book does not hold leaves its alt text, a word of its own; an address would
  // only be noise in the prose, so an image without alt text leaves nothing.
  static void replace_image(Node& img) {
    std::string alt(trim(img.attr("alt").value_or("")));
    if (alt.empty()) {
      img.remove();
      return;
    }
    auto glued = [](const Node* n, bool before) {
      if (n == nullptr) return false;
      if (!n->is_text()) return true;
      const std::string& text = n->text();
      if (text.empty()) return false;
      const char c = before ? text.back() : text.front();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') return false;
      // Punctuation closes up to a word, as it does in running text.
      return before ? std::string_view("([{\"'/").find(c) == std::string_view::npos
                    : std::string_view(".,;:!?)]}\"'/").find(c) == std::string_view::npos;
    };
    if (glued(img.previous_sibling(), true)) alt.insert(0, " ");
    if (glued(img.next_sibling(), false)) alt += ' ';
    img.replace_with(platform::html::make_text(std::move(alt)));
  }

  const BookReferences& book_;
  std::vector<std::set<std::string>> ids_;
  std::map<std::string, std::size_t> owner_;  // id -> first chapter holding it
  std::map<std::string, std::size_t> document_index_;
};

}  // namespace

std::string repair_uri(std::string_view text, bool fragment_only) {
  // Brackets belong to an IPv6 host, which ends at the first "/", "?" or "#" after "//".
  std::size_t host_end = 0;
  if (!fragment_only) {
    std::size_t slashes = text.find("//");
    std::size_t first_stop = text.find_first_of("/?#");
    if (slashes != std::string_view::npos && slashes == first_stop) {
      host_end = text.find_first_of("/?#", slashes + 2);
      if (host_end == std::string_view::npos) host_end = text.size();
    }
  }
  constexpr std::string_view kAllowed = "-._~:/?@!$&'()*+,;=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  bool seen_hash = fragment_only;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    bool keep = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (c >= '0' && c <= '9') || kAllowed.find(c) != std::string_view::npos;
    if (c == '%') keep = i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
    if (c == '#' && !seen_hash) keep = seen_hash = true;
    if ((c == '[' || c == ']') && i < host_end) keep = true;
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

struct ReferenceRepairer::Impl {
  Repairer repairer;
};

ReferenceRepairer::ReferenceRepairer(const BookReferences& book,
                                     std::vector<std::set<std::string>> ids)
    : impl_(std::make_unique<const Impl>(Impl{Repairer(book, std::move(ids))})) {}

ReferenceRepairer::~ReferenceRepairer() = default;

void ReferenceRepairer::run(Node& root, std::size_t chapter) const {
  impl_->repairer.run(root, chapter);
}

}  // namespace quirewright::epub_generator::detail
