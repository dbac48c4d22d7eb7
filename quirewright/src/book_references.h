#pragma once
// Every reference a chapter makes has to lead somewhere: to an element of the book, to one of
// its members, or to a well-formed address outside it. Pages are full of references that do not
// (images that could not be fetched, "#top" links to ids the extraction dropped, about:blank,
// addresses with spaces in them) and a reader or validator refuses a book that keeps them.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html/dom.h"

namespace quirewright::epub_generator::detail {

struct BookReferences {
  // The member name of each chapter document, in chapter order.
  std::vector<std::string> documents;
  // Every reference text that names a member other than a chapter: images as the chapters
  // wrote them and as they are stored, the stylesheet, the title page.
  std::set<std::string> members;
  // One source document cut into chapters: a fragment link may lead into another chapter.
  bool link_across_chapters = false;
};

// Old-style named anchors (<a name="x">) become ids, before a chapter is cleaned for the book,
// whose vocabulary has no name attribute.
void anchors_to_ids(platform::html::Node& root);

// Makes the chapters' references hold, in place, in two steps so that each chapter's share can
// run on its own worker. settle_ids makes a chapter's ids unique and free of white space and
// returns them; once every chapter's are known,
// ReferenceRepairer::run repairs one chapter against all of them: a link whose target is not in
// the book, or whose scheme no reader follows, gives way to its text; an image that is not in
// the book gives way to its alt text as a word of its own, or to nothing; addresses kept are
// repaired into well-formed URIs. run() changes only the chapter it is given and may be called
// on several at once.
std::set<std::string> settle_ids(platform::html::Node& root);
// The same for one element's attributes, elements taken in document order; `ids` holds the ids
// of the elements before.
void settle_id(std::vector<platform::html::Attribute>& attributes, std::set<std::string>& ids);
class ReferenceRepairer {
 public:
  ReferenceRepairer(const BookReferences& book, std::vector<std::set<std::string>> ids);
  ~ReferenceRepairer();
  ReferenceRepairer(const ReferenceRepairer&) = delete;
  ReferenceRepairer& operator=(const ReferenceRepairer&) = delete;
  void run(platform::html::Node& root, std::size_t chapter) const;

 private:
  struct Impl;
  std::unique_ptr<const Impl> impl_;
};

// `text` with every character a URI may not hold percent-encoded: a "%" not starting an
// escape, a second "#", brackets outside the host, spaces, quotes and the like. Characters
// beyond ASCII stay, as internationalised addresses allow them.
std::string repair_uri(std::string_view text, bool fragment_only = false);

}  // namespace quirewright::epub_generator::detail
