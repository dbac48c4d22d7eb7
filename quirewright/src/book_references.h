#pragma once
// Every reference a chapter makes has to lead somewhere: to an element of the book, to one of
// its members, or to a well-formed address outside it. Pages are full of references that do not
// (images that could not be fetched, "#top" links to ids the extraction dropped, about:blank,
// addresses with spaces in them) and a reader or validator refuses a book that keeps them.

#include <map>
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

// Makes the chapters' references hold, in place. Ids become unique within their chapter and
// free of white space (old-style named anchors become ids); a link whose target is not in the
// book, or whose scheme no reader follows, gives way to its text; an image that is not in the
// book gives way to its alt text, else to a link to its address; addresses kept are repaired
// into well-formed URIs.
void repair_references(std::vector<platform::html::Document>& chapters, const BookReferences& book);

// `text` with every character a URI may not hold percent-encoded: a "%" not starting an
// escape, a second "#", brackets outside the host, spaces, quotes and the like. Characters
// beyond ASCII stay, as internationalised addresses allow them.
std::string repair_uri(std::string_view text, bool fragment_only = false);

}  // namespace quirewright::epub_generator::detail
