#include "platform/html/article.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace platform::html {
namespace {

constexpr std::string_view kPageUrl = "https://example.com/section/page.html";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, int> words(std::string_view text) {
  std::map<std::string, int> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) ++out[word];
    word.clear();
  };
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c >= 0x80) {
      word.push_back(ch);
    } else if (c >= 'A' && c <= 'Z') {
      word.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

struct Score {
  double precision, recall, f1;
};

// Word-level overlap of the extracted text with the expected article text (multisets).
Score score(std::string_view got, std::string_view expected) {
  auto g = words(got), e = words(expected);
  double common = 0, total_g = 0, total_e = 0;
  for (const auto& [w, n] : g) {
    total_g += n;
    if (auto it = e.find(w); it != e.end()) common += std::min(n, it->second);
  }
  for (const auto& [w, n] : e) total_e += n;
  const double p = total_g == 0 ? 0 : common / total_g, r = total_e == 0 ? 0 : common / total_e;
  return {p, r, p + r == 0 ? 0 : 2 * p * r / (p + r)};
}

Article extract(std::string_view html, std::string_view url = kPageUrl) {
  auto extractor = ArticleExtractor::create(parse_document(html), url);
  EXPECT_TRUE(extractor) << extractor.error();
  auto article = extractor->extract();
  EXPECT_TRUE(article) << article.error();
  return article ? *article : Article{};
}

TEST(Article, FindsTheArticleOnTheFixturePages) {
  double total = 0;
  const std::vector<std::string> pages = {"news", "blog", "docs", "lazy", "footnotes", "plain"};
  for (const auto& name : pages) {
    const std::string base = "tests/fixtures/articles/" + name;
    Article article = extract(read_file(base + ".html"));
    Score s = score(article.text, read_file(base + ".txt"));
    std::printf("%-10s precision %.3f recall %.3f F1 %.3f\n", name.c_str(), s.precision, s.recall,
                s.f1);
    EXPECT_GE(s.f1, 0.8) << name << ": " << article.text;
    total += s.f1;
  }
  const double mean = total / static_cast<double>(pages.size());
  std::printf("mean F1 %.3f\n", mean);
  EXPECT_GE(mean, 0.9);
}

TEST(Article, TitleComesFromMetadataThenTheTitleElementWithoutTheSiteName) {
  struct Case {
    std::string head;
    std::string title;
  };
  const std::vector<Case> cases = {
      {R"(<meta property="og:title" content="Meta title"><title>Other - Site</title>)",
       "Meta title"},
      {"<title>A long article title | Site Name</title>", "A long article title"},
      {"<title>Site Name - A long article title</title>", "A long article title"},
      {"<title>  Short  </title>", "  Short  "},
      {"", ""},
  };
  const std::string body =
      "<body><article><p>" + std::string(300, 'x') + ", some text, more text.</p></article>";
  for (const auto& c : cases) {
    EXPECT_EQ(extract("<html><head>" + c.head + "</head>" + body).title, c.title) << c.head;
  }
}

TEST(Article, OutputIsWrappedLazyImagesResolvedAndScriptsGone) {
  const std::string paragraph =
      "This paragraph is long enough to count as article text, with commas, clauses, and more "
      "words so that the scorer picks its container over everything else on the page.";
  Article a = extract("<html><body><div class='content'><p onclick='steal()'>" + paragraph +
                      "</p><img src='data:image/gif;base64,R0l=' data-src='../img/a.png'>"
                      "<p>" +
                      paragraph +
                      " <a href='javascript:alert(1)'>click</a> <a href='/next'>next</a></p>"
                      "<script>alert('x')</script><p style='color:red'>" +
                      paragraph + "</p></div></body></html>");
  EXPECT_EQ(a.content.rfind("<div id=\"readability-page-1\" class=\"page\">", 0), 0u) << a.content;
  EXPECT_NE(a.content.find("src=\"https://example.com/img/a.png\""), std::string::npos)
      << a.content;
  EXPECT_NE(a.content.find("href=\"https://example.com/next\""), std::string::npos);
  for (const char* gone : {"onclick", "javascript:", "<script", "alert", "style="}) {
    EXPECT_EQ(a.content.find(gone), std::string::npos) << gone << " in " << a.content;
  }
  EXPECT_NE(a.content.find(" click "), std::string::npos);  // the link text stays
}

TEST(Article, KeepsFootnoteAnchors) {
  Article a = extract(read_file("tests/fixtures/articles/footnotes.html"));
  EXPECT_NE(a.content.find("id=\"fn1\""), std::string::npos);
  EXPECT_NE(a.content.find("href=\"#fn1\""), std::string::npos);
}

TEST(Article, FailsOnABadPageUrlAndOnAnEmptyPage) {
  EXPECT_FALSE(ArticleExtractor::create(parse_document("<p>x</p>"), "not a url"));
  auto empty = ArticleExtractor::create(parse_document("<html><body>  </body></html>"), kPageUrl);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->extract());
}

}  // namespace
}  // namespace platform::html
