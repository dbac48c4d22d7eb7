#include "platform/html/article.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <unordered_map>
#include <vector>

namespace platform::html {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (char c : s) {
    if (is_space(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

std::string inner_text(const Node& node) { return collapse(node.text_content()); }

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) {
    return haystack.find(n) != std::string_view::npos;
  });
}

bool is_tag(const Node& n, std::initializer_list<std::string_view> tags) {
  return n.is_element() && std::find(tags.begin(), tags.end(), n.tag()) != tags.end();
}

std::string class_and_id(const Node& n) {
  return lower(std::string(n.attr("class").value_or("")) + " " +
               std::string(n.attr("id").value_or("")));
}

// Page furniture by its class or id. Footnotes are not furniture: they belong to the article.
bool looks_unlikely(std::string_view ci) {
  return contains_any(
      ci, {"banner",     "breadcrumb", "combx",  "comment", "community",    "cover-wrap",
           "disqus",     "extra",      "footer", "gdpr",    "header",       "legends",
           "menu",       "related",    "remark", "replies", "rss",          "shoutbox",
           "sidebar",    "skyscraper", "social", "sponsor", "supplemental", "ad-break",
           "agegate",    "pagination", "pager",  "popup",   "yom-remote",   "cookie",
           "newsletter", "subscribe",  "share"});
}
bool looks_maybe(std::string_view ci) {
  return contains_any(ci, {"and", "article", "body", "column", "content", "main", "shadow"});
}

bool negative_name(std::string_view ci) {
  if (contains_any(ci, {"-ad-",    "banner",   "combx", "comment",  "com-",     "contact",
                        "footer",  "masthead", "media", "meta",     "outbrain", "promo",
                        "related", "scroll",   "share", "shoutbox", "sidebar",  "skyscraper",
                        "sponsor", "shopping", "tags",  "tool",     "widget",   "hidden"})) {
    return true;
  }
  // "foot" alone (page footers), but not "footnote".
  for (std::size_t p = ci.find("foot"); p != std::string_view::npos; p = ci.find("foot", p + 1)) {
    if (ci.substr(p, 8) != "footnote") return true;
  }
  return false;
}
bool positive_name(std::string_view ci) {
  return contains_any(ci, {"article", "body", "content", "entry", "hentry", "h-entry", "main",
                           "page", "post", "text", "blog", "story", "footnote"});
}

double class_weight(const Node& n) {
  double weight = 0;
  for (auto attr : {"class", "id"}) {
    auto value = n.attr(attr);
    if (!value || value->empty()) continue;
    const std::string v = lower(*value);
    if (negative_name(v)) weight -= 25;
    if (positive_name(v)) weight += 25;
  }
  return weight;
}

double link_density(const Node& n) {
  const double length = static_cast<double>(inner_text(n).size());
  if (length == 0) return 0;
  double links = 0;
  for (Node* a : n.find_by_tag("a")) {
    const bool hash = a->attr("href").value_or("").substr(0, 1) == "#";
    links += static_cast<double>(inner_text(*a).size()) * (hash ? 0.3 : 1.0);
  }
  return links / length;
}

std::size_t count_commas(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',') ++n;
    if (text.substr(i, 3) == "\xEF\xBC\x8C" || text.substr(i, 3) == "\xE3\x80\x81") ++n;
  }
  return n;
}

bool is_hidden(const Node& n) {
  if (n.has_attr("hidden")) return true;
  if (n.attr("aria-hidden") == std::optional<std::string_view>("true")) return true;
  if (auto style = n.attr("style")) {
    std::string s = lower(*style);
    s.erase(std::remove_if(s.begin(), s.end(), is_space), s.end());
    if (contains_any(s, {"display:none", "visibility:hidden"})) return true;
  }
  return false;
}

bool word_count_at_least(std::string_view s, std::size_t n) {
  std::string c = collapse(s);
  return !c.empty() && static_cast<std::size_t>(std::count(c.begin(), c.end(), ' ')) + 1 >= n;
}

// The page's own title: metadata first, then <title> without the site's name.
std::string find_title(const Document& doc) {
  Node* head = doc.head();
  if (head != nullptr) {
    const std::array<std::string_view, 5> keys = {"og:title", "twitter:title", "dc.title",
                                                  "dcterm:title", "title"};
    std::map<std::string, std::string> metas;
    for (Node* meta : head->find_by_tag("meta")) {
      auto content = meta->attr("content");
      if (!content) continue;
      for (auto name_attr : {"property", "name"}) {
        if (auto key = meta->attr(name_attr)) metas.emplace(lower(*key), std::string(*content));
      }
    }
    for (auto key : keys) {
      auto it = metas.find(std::string(key));
      if (it != metas.end() && !collapse(it->second).empty()) return it->second;
    }
  }
  const Node* scope = head != nullptr ? head : &doc.root();
  Node* title = scope->find_first([](const Node& n) { return n.is_element("title"); });
  if (title == nullptr) return {};
  const std::string original = title->text_content();
  const std::string text = collapse(original);
  for (std::string_view sep :
       {" | ", " - ", " \xE2\x80\x93 ", " \xE2\x80\x94 ", " \xC2\xBB ", " / ", " :: "}) {
    const auto last = text.rfind(sep);
    if (last == std::string::npos) continue;
    std::string before = text.substr(0, last);
    if (word_count_at_least(before, 3)) return before;
    std::string after = text.substr(text.find(sep) + sep.size());
    if (word_count_at_least(after, 3)) return after;
    return text;
  }
  return original;
}

void remove_all(Node& root, const std::function<bool(const Node&)>& match) {
  // A match's subtree is not searched: it goes with the match, and nodes inside it must not be
  // touched after their ancestor is freed.
  std::vector<Node*> doomed;
  root.walk([&](Node& n) {
    if (!match(n)) return true;
    doomed.push_back(&n);
    return false;
  });
  for (Node* n : doomed) n->remove();
}

bool has_ancestor_tag(const Node& n, std::string_view tag) {
  for (const Node* p = n.parent(); p != nullptr; p = p->parent()) {
    if (p->is_element(tag)) return true;
  }
  return false;
}

bool is_block(const Node& n) {
  return is_tag(n, {"blockquote", "dl",    "div",    "img",     "ol",      "p",       "pre",
                    "table",      "ul",    "select", "section", "article", "figure",  "h1",
                    "h2",         "h3",    "h4",     "h5",      "h6",      "hr",      "header",
                    "footer",     "aside", "main",   "nav",     "form",    "picture", "video"});
}

// Lazy-loading pages keep the real address in a data attribute and a placeholder in src.
void fix_lazy_images(Node& root) {
  for (Node* img : root.find_by_tag("img")) {
    std::string src(img->attr("src").value_or(""));
    const bool placeholder = src.empty() || src.rfind("data:", 0) == 0 ||
                             contains_any(lower(src), {"placeholder", "blank.", "spacer.", "lazy",
                                                       "pixel.", "loading."});
    for (auto name : {"data-src", "data-original", "data-lazy-src", "data-url", "data-hi-res-src",
                      "data-lazy"}) {
      auto value = img->attr(name);
      if (value && !value->empty() && placeholder) {
        img->set_attr("src", *value);
        break;
      }
    }
    if (auto set = img->attr("data-srcset"); set && !img->has_attr("srcset")) {
      img->set_attr("srcset", *set);
    }
  }
}

void prepare(Node& body, bool strip_unlikely) {
  remove_all(body, [](const Node& n) {
    return n.type() == NodeType::Comment ||
           is_tag(n, {"script", "style", "noscript", "template", "link", "meta", "iframe", "object",
                      "embed", "svg", "canvas", "input", "button", "select", "textarea", "nav",
                      "aside", "dialog"}) ||
           (n.is_element() && is_hidden(n));
  });
  remove_all(body, [](const Node& n) {
    auto role = n.attr("role");
    return role && contains_any(lower(*role), {"menu", "complementary", "navigation", "alert",
                                               "dialog", "banner", "contentinfo", "search"});
  });
  if (strip_unlikely) {
    remove_all(body, [](const Node& n) {
      if (!n.is_element() || is_tag(n, {"body", "a", "article", "main", "html"})) return false;
      if (is_tag(n, {"header", "footer"})) return true;
      const std::string ci = class_and_id(n);
      if (ci.size() <= 1 || has_ancestor_tag(n, "table") || has_ancestor_tag(n, "code")) {
        return false;
      }
      return looks_unlikely(ci) && !looks_maybe(ci);
    });
  }
  fix_lazy_images(body);
  // A div that holds only phrasing content is a paragraph; loose text beside blocks becomes
  // one too, so that it can be scored.
  for (Node* div : body.find_by_tag("div")) {
    const bool has_block = std::any_of(div->children().begin(), div->children().end(),
                                       [](const NodePtr& c) { return is_block(*c); }) ||
                           div->find_first([](const Node& n) { return is_block(n); }) != nullptr;
    if (!has_block) {
      div->set_tag("p");
      continue;
    }
    std::vector<Node*> kids;
    for (const auto& c : div->children()) kids.push_back(c.get());
    Node* run = nullptr;
    for (Node* kid : kids) {
      if (is_block(*kid)) {
        run = nullptr;
        continue;
      }
      if (run == nullptr) {
        if (kid->is_text() && collapse(kid->text()).empty()) continue;
        run = div->insert_before(make_element("p"), kid);
      }
      run->append_child(kid->detach());
    }
  }
}

struct Scores {
  std::unordered_map<const Node*, double> score;

  double initial(const Node& n) {
    double s = class_weight(n);
    if (is_tag(n, {"div", "article", "main"})) s += 5;
    if (is_tag(n, {"pre", "td", "blockquote"})) s += 3;
    if (is_tag(n, {"address", "ol", "ul", "dl", "dd", "dt", "li", "form"})) s -= 3;
    if (is_tag(n, {"h1", "h2", "h3", "h4", "h5", "h6", "th"})) s -= 5;
    return s;
  }
};

// Article container of one attempt (owned by the caller), or nullptr when nothing scored.
NodePtr grab_article(Node& body, const ArticleOptions& options, bool strip_unlikely) {
  prepare(body, strip_unlikely);
  Scores scores;
  std::vector<const Node*> candidates;
  for (Node* p : body.find_all([](const Node& n) {
         return is_tag(n, {"p", "pre", "td", "section", "h2", "h3", "h4", "h5", "h6"});
       })) {
    const std::string text = inner_text(*p);
    if (text.size() < options.min_paragraph_chars) continue;
    const double content = 1.0 + static_cast<double>(count_commas(text)) +
                           std::min(std::floor(static_cast<double>(text.size()) / 100.0), 3.0);
    int level = 0;
    for (Node* a = p->parent(); a != nullptr && a->is_element() && level < 5;
         a = a->parent(), ++level) {
      if (!scores.score.count(a)) {
        scores.score[a] = scores.initial(*a);
        candidates.push_back(a);
      }
      const double divider = level == 0 ? 1.0 : level == 1 ? 2.0 : level * 3.0;
      scores.score[a] += content / divider;
    }
  }
  const Node* top = nullptr;
  double top_score = 0;
  for (const Node* c : candidates) {
    double s = scores.score[c] * (1.0 - link_density(*c));
    scores.score[c] = s;
    if (top == nullptr || s > top_score) {
      top = c;
      top_score = s;
    }
  }
  auto article = make_element("div");
  if (top == nullptr || top == &body || top->is_element("body")) {
    std::vector<Node*> kids;
    for (const auto& c : body.children()) kids.push_back(c.get());
    for (Node* k : kids) article->append_child(k->detach());
    return article;
  }
  // A parent that scores nearly as well holds more of the article (e.g. split into sections).
  const Node* parent = top->parent();
  double last = top_score;
  while (parent != nullptr && parent->is_element() && !parent->is_element("body")) {
    auto it = scores.score.find(parent);
    if (it == scores.score.end()) {
      parent = parent->parent();
      continue;
    }
    if (it->second < last / 3) break;
    if (it->second > last) {
      top = parent;
      top_score = it->second;
    }
    last = it->second;
    parent = parent->parent();
  }
  while (top->parent() != nullptr && top->parent()->is_element() &&
         !top->parent()->is_element("body") && top->parent()->children().size() == 1) {
    top = top->parent();
    if (scores.score.count(top)) top_score = std::max(top_score, scores.score[top]);
  }

  // Siblings that look like part of the same article join it.
  Node* container = top->parent();
  const double threshold = std::max(10.0, top_score * 0.2);
  const std::string top_class(top->attr("class").value_or(""));
  std::vector<Node*> keep;
  for (const auto& child : container->children()) {
    Node* s = child.get();
    if (s == top) {
      keep.push_back(s);
      continue;
    }
    if (!s->is_element()) continue;
    double bonus = 0;
    if (!top_class.empty() && s->attr("class") == std::optional<std::string_view>(top_class)) {
      bonus = top_score * 0.2;
    }
    auto it = scores.score.find(s);
    if (it != scores.score.end() && it->second + bonus >= threshold) {
      keep.push_back(s);
      continue;
    }
    if (s->is_element("p")) {
      const std::string text = inner_text(*s);
      const double density = link_density(*s);
      if ((text.size() > 80 && density < 0.25) ||
          (!text.empty() && text.size() <= 80 && density == 0 &&
           (text.find(". ") != std::string::npos || text.back() == '.'))) {
        keep.push_back(s);
      }
    }
  }
  for (Node* k : keep) article->append_child(k->detach());
  return article;
}

bool is_list_like(const Node& n, std::size_t text_length) {
  if (is_tag(n, {"ul", "ol"})) return true;
  std::size_t list_length = 0;
  for (Node* l : n.find_all([](const Node& x) { return is_tag(x, {"ul", "ol"}); })) {
    list_length += inner_text(*l).size();
  }
  return text_length > 0 &&
         static_cast<double>(list_length) / static_cast<double>(text_length) > 0.9;
}

bool is_data_table(const Node& t) {
  return t.find_first([](const Node& n) {
    return is_tag(n, {"th", "thead", "caption"});
  }) != nullptr;
}

// Removes containers that look like furniture rather than article: few words, many links,
// images without text, lists of links.
void clean_conditionally(Node& root) {
  std::vector<Node*> nodes = root.find_all([](const Node& n) {
    return is_tag(n, {"form", "fieldset", "table", "ul", "div", "section"});
  });
  std::reverse(nodes.begin(), nodes.end());  // innermost first
  for (Node* n : nodes) {
    if (n->is_element("table") && is_data_table(*n)) continue;
    if (has_ancestor_tag(*n, "pre") || has_ancestor_tag(*n, "code")) continue;
    const double weight = class_weight(*n);
    const std::string text = inner_text(*n);
    bool remove = weight < 0;
    if (!remove && count_commas(text) < 10) {
      const auto count = [n](std::string_view tag) {
        return static_cast<double>(n->find_by_tag(tag).size());
      };
      const double p = count("p"), img = count("img"), li = count("li") - 100,
                   input = count("input");
      const double embeds = count("video") + count("audio");
      const double density = link_density(*n);
      const double length = static_cast<double>(text.size());
      const bool figure_like = img >= 1 && has_ancestor_tag(*n, "figure");
      remove = (img > 1 && p / img < 0.5 && !figure_like) ||
               (!is_list_like(*n, text.size()) && li > p) || input > std::floor(p / 3) ||
               (!is_list_like(*n, text.size()) && length < 25 && (img == 0 || img > 2) &&
                embeds == 0 && density > 0) ||
               (weight < 25 && density > 0.2 && length > 0) || (weight >= 25 && density > 0.5);
      // A list that is mostly text is content (steps, footnotes), whatever its links.
      if (is_list_like(*n, text.size()) && density < 0.5) remove = false;
    }
    if (remove) n->remove();
  }
}

void resolve_and_strip(Node& root, const platform::url::Url& base) {
  std::vector<Node*> unwrap_links;
  root.walk([&](Node& n) {
    if (!n.is_element()) return true;
    n.remove_attrs_if([](const Attribute& a) {
      return a.name.rfind("on", 0) == 0 || a.name == "style" || a.name == "class" ||
             a.name == "align" || a.name == "bgcolor" || a.name.rfind("data-", 0) == 0 ||
             a.name == "loading" || a.name == "decoding";
    });
    for (auto name : {"href", "src"}) {
      auto value = n.attr(name);
      if (!value) continue;
      std::string v(*value);
      std::string scheme = lower(collapse(v).substr(0, 11));
      if (scheme.rfind("javascript:", 0) == 0) {
        if (n.is_element("a")) {
          unwrap_links.push_back(&n);
        } else {
          n.remove_attr(name);
        }
        continue;
      }
      if (v.empty() || v[0] == '#' || v.rfind("data:", 0) == 0) continue;
      if (auto joined = base.join(v)) n.set_attr(name, joined->href());
    }
    return true;
  });
  for (Node* a : unwrap_links) a->unwrap();
}

void clean_article(Node& article, const std::string& title, bool conditional) {
  remove_all(article, [](const Node& n) {
    return is_tag(n, {"form", "footer", "aside", "link", "style", "input", "textarea", "select",
                      "button", "iframe", "object", "embed"}) &&
           !(n.is_element("form") && inner_text(n).size() > 500);
  });
  const std::string wanted = lower(collapse(title));
  remove_all(article, [&](const Node& n) {
    if (!is_tag(n, {"h1", "h2"})) return false;
    return class_weight(n) < 0 || (!wanted.empty() && lower(inner_text(n)) == wanted);
  });
  for (Node* h1 : article.find_by_tag("h1")) h1->set_tag("h2");
  if (conditional) clean_conditionally(article);
  remove_all(article, [](const Node& n) {
    if (!is_tag(n, {"p", "span", "section"})) return false;
    return inner_text(n).empty() && n.find_first([](const Node& x) {
      return is_tag(x, {"img", "picture", "video", "audio", "br", "math", "figure"});
    }) == nullptr;
  });
}

}  // namespace

tl::expected<ArticleExtractor, std::string> ArticleExtractor::create(Document document,
                                                                     std::string_view page_url,
                                                                     ArticleOptions options) {
  auto base = platform::url::Url::parse(page_url);
  if (!base) return tl::make_unexpected("invalid page URL: " + base.error());
  return ArticleExtractor(std::move(document), std::move(*base), options);
}

tl::expected<Article, std::string> ArticleExtractor::extract() {
  Article article;
  article.title = find_title(document_);
  Node* body = document_.body();
  if (body == nullptr) return tl::make_unexpected(std::string("the page has no body"));

  // First attempt strips furniture by name and cleans hard; a page that then yields too little
  // text is tried again on a fresh copy without those two steps, and the longer result wins.
  NodePtr best;
  std::size_t best_length = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    NodePtr copy = body->clone();
    const bool strict = attempt == 0;
    NodePtr content = grab_article(*copy, options_, strict);
    clean_article(*content, article.title, strict);
    resolve_and_strip(*content, base_);
    const std::size_t length = inner_text(*content).size();
    if (!best || length > best_length) {
      best = std::move(content);
      best_length = length;
    }
    if (best_length >= options_.char_threshold) break;
  }
  if (best_length == 0) {
    return tl::make_unexpected(std::string("no content candidate found in the page"));
  }
  article.text = inner_text(*best);
  article.content =
      "<div id=\"readability-page-1\" class=\"page\">" + best->inner_html() + "</div>";
  return article;
}

}  // namespace platform::html
