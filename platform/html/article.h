#pragma once
// Finds the main article of a web page: paragraphs are scored, the best-scoring container and
// its related siblings are kept, and what is left is cleaned of navigation, forms, scripts and
// other page furniture. The content comes back wrapped as
//   <div id="readability-page-1" class="page">...</div>

#include <tl/expected.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/html/dom.h"
#include "platform/url/url.h"

namespace platform::html {

struct ArticleOptions {
  // Candidates whose text is shorter than this are retried with fewer pages parts removed.
  std::size_t char_threshold = 500;
  // Paragraphs shorter than this do not vote for their containers.
  std::size_t min_paragraph_chars = 25;
};

struct Article {
  std::string title;    // from the page's metadata or <title>, as written (may be empty)
  std::string byline;   // the author line: from the metadata, else the one taken out of the text
  std::string content;  // the article's HTML, wrapped in the page div
  std::string text;     // the article's plain text, white space collapsed
};

class ArticleExtractor {
 public:
  // Fails when page_url is not an absolute URL (links are resolved against it).
  [[nodiscard]] static tl::expected<ArticleExtractor, std::string> create(
      Document document, std::string_view page_url, ArticleOptions options = {});
  // Fails when the page holds no text that could be an article.
  [[nodiscard]] tl::expected<Article, std::string> extract();

 private:
  ArticleExtractor(Document document, platform::url::Url base, ArticleOptions options)
      : document_(std::move(document)), base_(std::move(base)), options_(options) {}

  Document document_;
  platform::url::Url base_;
  ArticleOptions options_;
};

}  // namespace platform::html
