#include "cleaning.h"
#include "grabber.h"

#include <algorithm>

namespace platform::html::extraction {

// Each post of the run comes with its furniture: who wrote it, when, votes, signatures, buttons.
// On the way from the block holding the run down to each post, what stands beside the way goes,
// when its words are mostly those that stand beside the other posts too ("Posts:", "Reply",
// "Logged", the same few names and numbers). What names its post alone stays (the signature of
// a function above its description), and so does what reads as content: a term, a table of data,
// a listing, a heading that is not the page's title again, a note's worth of text.
Furniture Grabber::post_furniture(const Node& holder, const std::vector<const Node*>& posts,
                                  const std::vector<const Node*>& rows) const {
  Furniture out;
  std::unordered_set<const Node*> is_post(posts.begin(), posts.end());
  // The way's nodes, to their row; those above the rows, that hold several posts, to nothing.
  std::unordered_map<const Node*, const Node*> row_of;
  for (std::size_t i = 0; i < posts.size(); ++i) {
    const Node* row = rows[i];
    bool above = row == posts[i];
    for (const Node* a = posts[i]->parent(); a != nullptr && a != &holder; a = a->parent()) {
      row_of.emplace(a, above ? nullptr : row);
      above = above || a == row;
    }
  }
  const auto tables = data_tables(holder);
  const auto controls = [](const Node& n) {
    return n.find_first([](const Node& x) {
      return is_tag(x, {"button", "input", "select", "textarea"});
    }) != nullptr;
  };
  const auto beside = [&](const Node& k) {
    return k.is_element() && !row_of.count(&k) && !is_post.count(&k);
  };
  // Which rows each word beside the way appears in.
  std::unordered_map<std::string, std::unordered_set<const Node*>> rows_of_word;
  std::unordered_map<const Node*, std::vector<std::string>> words_of;
  std::unordered_map<const Node*, const Node*> next_of;  // the element after each piece
  for (const auto& [w, row] : row_of) {
    const Node* next = nullptr;
    for (auto it = w->children().rbegin(); it != w->children().rend(); ++it) {
      const Node& k = **it;
      if (!k.is_element()) continue;
      if (beside(k)) next_of[&k] = next;
      next = &k;
    }
    for (const auto& k : w->children()) {
      if (!beside(*k)) continue;
      auto& words = words_of[k.get()];
      k->walk([&](Node& x) {
        if (x.is_text()) {
          for (auto& t : tokens(x.text())) words.push_back(std::move(t));
        }
        return true;
      });
      if (row == nullptr) continue;
      for (const auto& word : words) rows_of_word[word].insert(row);
    }
  }
  const auto content = [&](const Node& n, const Node* row) {
    if (is_tag(n, {"dt", "pre", "code", "summary", "caption", "figcaption"})) return true;
    // A table's rows and cells are content when it holds data; a table that lays out the posts
    // holds their furniture too.
    if (is_tag(n, {"table", "tr", "td", "th"})) {
      const Node* t = &n;
      for (int up = 0; t != nullptr && up < 4 && !t->is_element("table"); ++up) t = t->parent();
      if (t == nullptr || !t->is_element("table") || tables.count(t)) return true;
    }
    const Measure& nm = after_.at(&n);
    const std::string text = collapse(n.text_content());
    // A post's subject line says the page's title again ("Re: ..."); a signature stands below
    // its separator ("-- ", "____").
    if (text_similarity(title_, text) > 0.75 && text_similarity(text, title_) > 0.75) {
      return false;
    }
    if (signature_line(text)) return false;
    // A short block with a control is a widget: the order of the answers to choose, a vote.
    if (nm.text.collapsed() < kNoteChars && controls(n)) return false;
    // A heading, or a heading in a wrapper of its own (a header that opens a group of posts),
    // that is not a link, as a poster's name is.
    if (is_heading(n) ||
        (nm.headings > 0 && 10 * nm.headings >= 9 * static_cast<double>(nm.text.collapsed()) &&
         nm.heading_links < 0.5 * nm.headings)) {
      return true;
    }
    if (text_note(nm) || paragraph_of_text(n, nm, 50)) return true;
    // A paragraph of prose, however many of its words link.
    if (n.is_element("p") && nm.text.collapsed() >= 80 && link_density(nm) < 0.5) return true;
    if (n.find_first([](const Node& x) {
          return is_tag(x, {"pre", "table", "code"});
        }) != nullptr) {
      return true;
    }
    // Furniture links, counts or dates, or is a mere label; a line of plain words describes.
    const auto& words = words_of.at(&n);
    const bool figures = std::any_of(words.begin(), words.end(), [](const auto& w) {
      return std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
    });
    if (nm.link == 0 && !figures && nm.text.collapsed() >= 25) return true;
    // A label of plain words right before a table or a list is its caption ("Constructors").
    if (nm.link == 0 && !figures && !nm.block) {
      const Node* next = next_of.at(&n);
      if (next != nullptr && is_tag(*next, {"table", "ul", "ol", "dl"})) return true;
    }
    // Between the posts, the rest stays, as the text around a reference's runs does.
    if (row == nullptr) return true;
    // What defines a name is a term of its post: an anchor named by its own text
    // (<a id="t:Meta">Meta</a>), or a name of this row alone that the row's id says too (the
    // signature "public int size()" in the row whose id is "size()").
    if (n.find_first([](const Node& x) {
          if (!x.is_element() || !x.has_attr("id")) return false;
          if (std::any_of(x.children().begin(), x.children().end(),
                          [](const NodePtr& c) { return c->is_element(); })) {
            return false;
          }
          const auto names = tokens(x.attr("id").value_or(""));
          const auto said = tokens(x.text_content());
          return std::any_of(said.begin(), said.end(), [&](const std::string& w) {
            return std::find(names.begin(), names.end(), w) != names.end();
          });
        }) != nullptr) {
      return true;
    }
    const auto row_names = tokens(row->attr("id").value_or(""));
    std::size_t own = 0, shared = 0;
    for (const auto& word : words) {
      const bool number =
          std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
      const auto& in = rows_of_word[word];
      if (number || in.size() > 1 || !in.count(row)) {
        ++shared;
      } else {
        if (std::find(row_names.begin(), row_names.end(), word) != row_names.end()) return true;
        ++own;
      }
    }
    return own > shared;
  };
  // A row of a post and a block or two beside it is a term and its description (a function's
  // signature, then what it does); a post's furniture comes in several pieces, counting those
  // that went already for their names, or holds counts and buttons.
  std::unordered_map<const Node*, std::size_t> pieces;
  std::unordered_set<const Node*> marked;
  for (const auto& [k, words] : words_of) {
    const Node* row = row_of[k->parent()];
    pieces[row] += 1;
    if (controls(*k) || std::any_of(words.begin(), words.end(), [](const std::string& w) {
          return std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
        })) {
      marked.insert(row);
    }
  }
  for (const auto& [w, row] : row_of) {
    auto it = dropped_in_.find(w);
    if (it != dropped_in_.end()) pieces[row] += it->second;
  }
  for (const auto& [k, words] : words_of) {
    const Node* row = row_of[k->parent()];
    if (row != nullptr && pieces[row] < 3 && !marked.count(row)) continue;
    (content(*k, row) ? out.content : out.furniture).insert(k);
  }
  return out;
}

void Grabber::drop_post_furniture(const Node& holder) {
  if (posts_.empty()) return;
  const Furniture f = post_furniture(holder, posts_, rows_);
  // What goes lives on until the attempt ends: the title's blocks, named before, may be in it.
  replace_children(
      const_cast<Node&>(holder), [&](const Node& n) { return f.furniture.count(&n) > 0; },
      [&](NodePtr gone) {
        dropped_.push_back(std::move(gone));
        return NodePtr();
      });
}

namespace {

bool meta_name(const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return w == "date" || w == "time" || w == "posted" || w == "published" || w == "updated" ||
           w == "meta" || w == "byline" || w == "author" || w == "dateline" || w == "timestamp";
  });
}

// A post's header holds its date and its author, which are not its text; a masthead holds a
// bar of links or a form.
bool post_meta(const Node& x) {
  if (!x.is_element()) return false;
  if (is_tag(x, {"time", "nav", "form", "button", "select", "textarea", "input"}) ||
      x.attr("rel") == std::optional<std::string_view>("author") ||
      (x.is_element("a") && author_page(x))) {
    return true;
  }
  const std::string itemprop = lower(x.attr("itemprop").value_or(""));
  if (contains_any(itemprop, {"author", "date"})) return true;
  return meta_name(name_words(x));
}

}  // namespace

std::unordered_set<const Node*> heading_blocks(const Node& body, const Measures& m,
                                               const std::string& title) {
  constexpr std::size_t kHeadingBlockChars = 400;
  const std::size_t title_length = utf16_length(title);
  const Node* h = body.find_first([&](const Node& n) {
    if (!n.is_element()) return false;
    const Measure& nm = m.at(&n);
    if (n.is_element("h1")) return nm.text.has;
    // A line that says the title as it stands, and nothing else.
    return title_length >= 3 && !nm.block && nm.text.collapsed() == title_length &&
           is_tag(n, {"p", "div", "h2", "h3"}) && collapse(n.text_content()) == title;
  });
  if (h == nullptr) return {};
  const Measure& hm = m.at(h);
  if (hm.link >= 0.5 * static_cast<double>(hm.text.collapsed())) return {};
  std::unordered_set<const Node*> out = {h};
  // Each block's other children are looked through once, on the way up from the heading. A bar
  // is a line of two links or more, most of it links, or links standing in the block one after
  // another; a package's or a module's line of one link is none.
  const Node* came = h;
  for (const Node* a = h->parent(); a != nullptr && a != &body; came = a, a = a->parent()) {
    const Measure& am = m.at(a);
    if (am.text.collapsed() > kHeadingBlockChars) break;
    bool meta = false;
    std::size_t loose_links = 0;
    for (const auto& c : a->children()) {
      if (c.get() == came || !c->is_element()) continue;
      const bool link = c->is_element("a") && c->has_attr("href");
      loose_links += link ? 1 : 0;
      std::size_t inside = 0;
      meta = post_meta(*c) || c->find_first([&](const Node& x) {
        inside += x.is_element("a") && x.has_attr("href") ? 1 : 0;
        return post_meta(x);
      }) != nullptr;
      const Measure& cm = m.at(c.get());
      meta = meta || (inside >= 2 && 2 * cm.link >= static_cast<double>(cm.text.collapsed()));
      if (meta) break;
    }
    if (meta || loose_links >= 2) break;
    out.insert(a);
  }
  return out;
}

// Beside the best block, a page of reference sets more of its text apart: sections of the same
// rank under other names (a class's summary beside its details) and the prose before or after
// a dominant table or list (a module's description before its interface). A sibling joins when
// it opens with a heading of the rank of the best block's, not a link as a teaser's is, and is
// text rather than links; or when it holds a paragraph of prose, is text, and is not named as
// furniture.
bool Grabber::further_text(const Node& s, const Node* heading) const {
  const Measure& m = after_.at(&s);
  if (m.text.collapsed() == 0) return false;
  if (heading != nullptr) {
    const Node* h = section_heading(s);
    if (h != nullptr && h->tag() == heading->tag() && link_density(m) < 0.5 &&
        m.heading_links < 0.5 * m.headings) {
      return true;
    }
  }
  return prose_.count(&s) && in_text(m) && class_weight(s, flags_) >= 0 && !furniture_name(s);
}

NodePtr Grabber::join_siblings(Node& body, Node* top) {
  auto article = make_element("div");
  if (top == nullptr) {
    // The page's text stands in its body: all of it but the bars of links around it, runs of
    // links and words between them (an archive's "[Prev] [Next] [Index]"), and blocks of links
    // after the last of its text. Before the text, a block of links may be the page's own
    // contents, which some manuals hold to be part of the text.
    auto kids = body.take_children();
    std::size_t last_text = 0;
    for (std::size_t k = 0; k < kids.size(); ++k) {
      const Node& c = *kids[k];
      if (c.is_element() && !is_phrasing(c) &&
          (scores_.count(&c) ||
           paragraph_of_text(c, after_.at(&c), options_.min_paragraph_chars))) {
        last_text = k;
      }
    }
    std::size_t i = 0;
    while (i < kids.size()) {
      if (kids[i]->is_element() && !is_phrasing(*kids[i])) {
        const Measure& m = after_.at(kids[i].get());
        if (i < last_text || link_density(m) <= 0.33 || m.data_table) {
          article->append_child(std::move(kids[i]));
        }
        ++i;
        continue;
      }
      std::size_t end = i;
      Measure run;
      while (end < kids.size() && !(kids[end]->is_element() && !is_phrasing(*kids[end]))) {
        const Node& k = *kids[end];
        if (k.is_text()) {
          add_text(run, after_.texts().of(k));
        } else if (k.is_element()) {
          add_child(run, k, after_.at(&k), nullptr);
        }
        ++end;
      }
      const bool bar = link_density(run) > 0.5;
      for (; i < end; ++i) {
        if (!bar) article->append_child(std::move(kids[i]));
      }
    }
    // What is left out lives on until the attempt ends, as what the walk left out does: the
    // title's blocks, named before, are looked at once the article is joined.
    for (NodePtr& kid : kids) {
      if (kid) dropped_.push_back(std::move(kid));
    }
    return article;
  }
  const double top_score = scores_[top];
  const double threshold = std::max(10.0, top_score * 0.2);
  for (const Node* c : candidates_) {
    if (scores_[c] >= threshold) kept_.insert(c);
  }
  kept_.insert(top);
  const std::string top_class(top->attr("class").value_or(""));
  const Node* heading = section_heading(*top);
  Node* parent = top->parent();
  auto kids = parent->take_children();
  // A lead figure stands right before the article's text, or right after it.
  const Node* before = nullptr;
  const Node* after = nullptr;
  for (std::size_t k = 0; k < kids.size(); ++k) {
    if (kids[k].get() != top) continue;
    for (std::size_t b = k; b-- > 0;) {
      const Node& c = *kids[b];
      if (c.is_element() && (after_.at(&c).text.has || c.is_element("figure"))) {
        before = &c;
        break;
      }
    }
    for (std::size_t a = k + 1; a < kids.size(); ++a) {
      if (kids[a]->is_element()) {
        after = kids[a].get();
        break;
      }
    }
  }
  const auto lead_figure = [&](const Node& s) {
    if (&s != before && &s != after) return false;
    if (!s.is_element("figure")) return false;
    const Measure& m = after_.at(&s);
    return m.img > 0 && link_density(m) < 0.5;
  };
  // The block that opens the article with the page's title stands before it, with nothing
  // between but bars of links and empty blocks (the page's own contents, a rule).
  const Node* opening = nullptr;
  if (!heading_blocks_.empty()) {
    for (auto it = std::find_if(kids.begin(), kids.end(),
                                [&](const NodePtr& k) { return k.get() == top; });
         it != kids.begin();) {
      const Node& c = **--it;
      if (!c.is_element()) continue;
      if (heading_blocks_.count(&c)) {
        opening = &c;
        break;
      }
      if (in_text(after_.at(&c))) break;
    }
  }
  // A paragraph that was a block of its own keeps that block's name: a call to sign up for a
  // newsletter is no sentence of the article's, however it reads.
  const auto former_furniture = [&](const Node& p) {
    auto kind = kind_before_.find(&p);
    return flags_.weight_classes && kind != kind_before_.end() && negative_name(kind->second);
  };
  const auto joins = [&](Node* s) {
    bool append =
        s == top || s == opening ||
        (s->is_element() && heading != nullptr && same_kind_of_section(*s, *top, *heading));
    if (!append && s->is_element()) append = further_text(*s, heading) || lead_figure(*s);
    if (!append && s->is_element()) {
      double bonus = 0;
      if (!top_class.empty() && s->attr("class") == std::optional<std::string_view>(top_class)) {
        bonus += top_score * 0.2;
      }
      auto it = scores_.find(s);
      if (it != scores_.end() && it->second + bonus >= threshold) {
        append = true;
      } else if (s->is_element("p") && !former_furniture(*s)) {
        const Measure& m = after_.at(s);
        const double density = link_density(m);
        const std::size_t length = m.text.collapsed();
        if (length > 80 && density < 0.25) {
          append = true;
        } else if (length < 80 && length > 0 && density == 0) {
          const std::string text = collapse(s->text_content());
          for (std::size_t p = text.find('.'); p != std::string::npos; p = text.find('.', p + 1)) {
            if (p + 1 == text.size() || text[p + 1] == ' ') {
              append = true;
              break;
            }
          }
        }
      }
    }
    // An aside beside the article is a column of the page, and a footer beside it the page's
    // footer, whatever their text.
    return append && !(s != top && is_tag(*s, {"aside", "footer"}));
  };
  std::vector<char> append(kids.size(), 0);
  std::size_t top_at = 0;
  for (std::size_t k = 0; k < kids.size(); ++k) {
    append[k] = joins(kids[k].get()) ? 1 : 0;
    if (kids[k].get() == top) top_at = k;
  }
  // Between the page's title (its heading, gone as the chapter's title, or the block it opens)
  // and the article's block, short lines of text are the article's preamble: a name line, a
  // summary, the authors of a reference. Bars of links between are left out; anything else
  // between, or a post's date or author line, and the lines stay out.
  std::size_t start = kids.size();
  if (parent == title_parent_ && title_index_ <= top_at) start = title_index_;
  for (std::size_t k = 0; k < top_at; ++k) {
    if (kids[k].get() == opening) start = k + 1;
  }
  std::vector<std::size_t> lines;
  bool preamble = start < top_at;
  for (std::size_t k = start; preamble && k < top_at; ++k) {
    const Node& c = *kids[k];
    if (!c.is_element() || append[k]) continue;
    const Measure& m = after_.at(&c);
    if (!m.text.has) continue;
    if (!in_text(m)) continue;
    // A block that became a paragraph is named as it was.
    auto kind = kind_before_.find(&c);
    if (c.is_element("p") && m.text.collapsed() <= 2 * kNoteChars &&
        (kind == kind_before_.end() || !meta_name(tokens(kind->second))) && !post_meta(c) &&
        c.find_first([](const Node& x) { return post_meta(x); }) == nullptr) {
      lines.push_back(k);
    } else {
      preamble = false;
    }
  }
  if (preamble && lines.size() <= 6) {
    for (std::size_t k : lines) append[k] = 1;
  }
  for (std::size_t k = 0; k < kids.size(); ++k) {
    Node* s = kids[k].get();
    if (append[k]) {
      if (!is_tag(*s, {"div", "article", "section", "p", "ol", "ul"})) s->set_tag("div");
      article->append_child(std::move(kids[k]));
    } else {
      parent->append_child(std::move(kids[k]));
    }
  }
  return article;
}

}  // namespace platform::html::extraction
