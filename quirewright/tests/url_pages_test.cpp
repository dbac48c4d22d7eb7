#include "quirewright/src/url_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "quirewright/tests/book_testing.h"

namespace quirewright::url_pages {
namespace {

namespace fs = std::filesystem;

using quirewright::testing::read_file;
using quirewright::testing::ScratchDir;

TEST(UrlHelpers, FormatUrlTitle) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://Example.COM/", "example.com"},
      {"https://example.com", "example.com"},
      {"https://user:pw@example.com:8080/blog/post?q=1#f", "example.com/blog/post"},
      {"http://example.com/a b", "example.com/a%20b"},
      {"two words", "two words"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(format_url_title(in), out) << in;
}

TEST(UrlHelpers, ImageExtension) {
  struct Case {
    std::string url;
    std::optional<std::string_view> type;
    std::string ext;
  };
  const std::vector<Case> cases = {
      {"https://x/photo.JPG", std::nullopt, "jpg"},
      {"https://x/photo.jpeg", "image/png", "jpg"},
      {"https://x/a.GIF", std::nullopt, "gif"},
      {"https://x/photo.png?width=600", std::nullopt, "jpg"},
      {"https://x/photo.png?width=600", "image/png", "png"},
      {"https://x/image.php?id=3", "image/png", "png"},
      {"https://x/noext", "image/webp", "webp"},
      {"https://x/noext", "image/svg+xml", "svg"},
      {"https://x/noext", "image/jpeg", "jpg"},
      {"https://x/noext", "image/png; charset=binary", "jpg"},
      {"https://x/noext", "IMAGE/PNG", "jpg"},
      {"https://x/pic.\xC3\x89PNG", std::nullopt, "jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_image_extension(c.url, c.type), c.ext) << c.url;
}

TEST(UrlHelpers, TitleFromHtml) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"<TITLE>  My page </TITLE>", "My page"},
      {"<title lang='en'>\nTwo\nlines\n</title>", "Two\nlines"},
      {"<title></title>", std::nullopt},
      {"<title>   </title>", std::nullopt},
      {"<title>a < b</title><title>Later</title>", "Later"},
      {"<title>R&amp;D</title>", "R&amp;D"},
      {"no title here", std::nullopt},
  };
  for (const auto& [html, title] : cases) EXPECT_EQ(extract_title_from_html(html), title) << html;
}

TEST(UrlHelpers, MakeImageUrlsAbsolute) {
  auto base = platform::url::Url::parse("https://site.example/articles/one");
  ASSERT_TRUE(base);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(<p><img src="pic.png"></p>)",
       R"(<p><img src="https://site.example/articles/pic.png"></p>)"},
      {R"(<img alt="x" src='/pic.png'>)", R"(<img alt="x" src="https://site.example/pic.png">)"},
      {R"(<img src=pic.png alt=x>)",
       R"(<img src="https://site.example/articles/pic.png" alt="x">)"},
      {R"(<img src="//cdn.example/x.png">)", R"(<img src="https://cdn.example/x.png">)"},
      // Absolute and data: sources stay; a page with nothing else to change stays as it was.
      {R"(<img src="https://a.example/i?x=1&amp;y=2">)",
       R"(<img src="https://a.example/i?x=1&amp;y=2">)"},
      {R"(<img src="data:image/png;base64,AAA=">)", R"(<img src="data:image/png;base64,AAA=">)"},
      // Character references are decoded before the join.
      {R"(<img src="pic.png?x=1&amp;y=2"><img src='https://a.example/i?x=1&amp;y=2'>)",
       R"(<img src="https://site.example/articles/pic.png?x=1&amp;y=2">)"
       R"(<img src="https://a.example/i?x=1&amp;y=2">)"},
      {R"(<img src="&#112;ic.png">)", R"(<img src="https://site.example/articles/pic.png">)"},
      {R"(<IMG SRC="pic.png">)", R"(<img src="https://site.example/articles/pic.png">)"},
      {R"(<img data-src="lazy.png" src="real.png">)",
       R"(<img data-src="lazy.png" src="https://site.example/articles/real.png">)"},
      {R"(<img src="real.png" data-src="lazy.png">)",
       R"(<img src="https://site.example/articles/real.png" data-src="lazy.png">)"},
      {R"(<img alt="src='x.png'" src="real.png">)",
       R"(<img alt="src='x.png'" src="https://site.example/articles/real.png">)"},
      {R"(<img srcset="a.png 2x" src="b.png">)",
       R"(<img srcset="a.png 2x" src="https://site.example/articles/b.png">)"},
      {R"(pic.png <img src="pic.png"> pic.png)",
       R"(pic.png <img src="https://site.example/articles/pic.png"> pic.png)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(make_image_urls_absolute(in, *base), out) << in;
}

TEST(UrlHelpers, WriteHtmlReplacesTheWholeFile) {
  ScratchDir dir;
  const auto file = dir.path() / "chapter.html";
  ASSERT_TRUE(write_html_to_file(file, std::string(1000, 'x')));
  ASSERT_TRUE(write_html_to_file(file, "short"));
  EXPECT_EQ(read_file(file), "short");
  auto missing = write_html_to_file(dir.path() / "no" / "such" / "f.html", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("File error: Failed to create HTML file: ", 0), 0u);
}

TEST(UrlHelpers, TempDirIsFreshAndGoesAwayUnlessKept) {
  ScratchDir dir;
  ConverterConfig config{dir.path() / "out", dir.path() / "a" / "b" / "c", false};
  fs::path first, kept;
  {
    auto a = create_temp_dir(config);
    auto b = create_temp_dir(config);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    const std::string name = a->path().filename().string();
    EXPECT_EQ(name.size(), 10u);
    EXPECT_EQ(name.rfind(".tmp", 0), 0u);
    EXPECT_TRUE(std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isalnum(c); }));
    first = a->path();
    b->keep();
    kept = b->path();
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(kept));
}

}  // namespace
}  // namespace quirewright::url_pages
