// Article extraction (parsing included, as the URL road does it) on the extractor's fixture
// pages, on generated article pages of 1 MB and 5 MB, and on hostile shapes (deep nesting, very
// many siblings). Prints the median and maximum time per page, and for the generated pages the
// time per MB, so that growth that is not linear shows up as a rising figure.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html/article.h"

namespace {

namespace fs = std::filesystem;
using platform::html::ArticleExtractor;

struct Timing {
  double median_ms = 0;  // parsing and extraction
  double max_ms = 0;
  double parse_median_ms = 0;  // parsing alone
  std::size_t text_bytes = 0;
};

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

Timing run(const std::string& html, int runs) {
  std::vector<double> ms, parse_ms;
  std::size_t text = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto document = platform::html::parse_document(html);
    parse_ms.push_back(since(start));
    auto extractor =
        ArticleExtractor::create(std::move(document), "https://example.com/news/2024/story.html");
    auto article = extractor->extract();
    ms.push_back(since(start));
    text = article ? article->text.size() : 0;
  }
  std::sort(ms.begin(), ms.end());
  std::sort(parse_ms.begin(), parse_ms.end());
  return {ms[ms.size() / 2], ms.back(), parse_ms[parse_ms.size() / 2], text};
}

std::string paragraph(std::size_t n) {
  return "<p>Paragraph " + std::to_string(n) +
         " of the report, in which the council, the ferry operators and the residents of the "
         "river quarter argue about timetables, fares and the <a href='/map'>new landing</a>, "
         "at some length and with many clauses.</p>\n";
}

// An article of about `bytes` bytes: sections of paragraphs with the usual page furniture.
std::string article_page(std::size_t bytes) {
  std::string html =
      "<!DOCTYPE html><html><head><title>River quarter - The Daily</title>"
      "<meta property='og:title' content='River quarter'></head><body>"
      "<header class='site-header'><nav><a href='/'>Home</a><a href='/news'>News</a></nav>"
      "</header><main><article><h1>River quarter</h1>";
  for (std::size_t n = 0; html.size() < bytes; ++n) {
    if (n % 20 == 0) html += "<section><h2>Part " + std::to_string(n / 20) + "</h2>";
    html += paragraph(n);
    if (n % 20 == 19) html += "</section>";
  }
  return html + "</article></main><footer class='footer'>(c) The Daily</footer></body></html>";
}

std::string deep_page(std::size_t depth) {
  std::string html = "<html><body>";
  for (std::size_t i = 0; i < depth; ++i) html += "<div class='wrap'>";
  for (std::size_t i = 0; i < 200; ++i) html += paragraph(i);
  return html + "</body></html>";
}

// A shape repeated without end, as hostile pages nest: formatting around blocks, lists in lists.
std::string repeated_page(std::string_view shape, std::size_t times) {
  std::string html = "<html><body>";
  for (std::size_t i = 0; i < times; ++i) html += shape;
  for (std::size_t i = 0; i < 200; ++i) html += paragraph(i);
  return html + "</body></html>";
}

std::string sibling_page(std::size_t siblings) {
  std::string html = "<html><body><div class='content'>";
  for (std::size_t i = 0; i < siblings; ++i) {
    html += i % 10 == 0 ? paragraph(i) : "<span>x</span><br><br><div class='ad'></div>";
  }
  return html + "</div></body></html>";
}

// Many links that run script: each keeps its text, in place.
std::string script_link_page(std::size_t links) {
  std::string html = "<html><body><div class='content'>";
  for (std::size_t i = 0; i < 50; ++i) html += paragraph(i);
  html += "<p>";
  for (std::size_t i = 0; i < links; ++i) html += "<a href='javascript:void(0)'>step</a> ";
  return html + "</p></div></body></html>";
}

void report(const std::string& name, const std::string& html, int runs) {
  const Timing t = run(html, runs);
  const double mb = static_cast<double>(html.size()) / (1024.0 * 1024.0);
  std::printf(
      "%-20s %8zu bytes  median %9.2f ms  max %9.2f ms  %8.2f ms/MB  (parsing %8.2f ms)  text "
      "%zu\n",
      name.c_str(), html.size(), t.median_ms, t.max_ms, t.median_ms / mb, t.parse_median_ms,
      t.text_bytes);
}

}  // namespace

int main(int argc, char** argv) {
  // One page only, for profiling: a generated one (article_bench siblings 100000; also links,
  // nested, article) or a file (article_bench file PAGE.html).
  if (argc == 3 && std::string_view(argv[1]) == "file") {
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    report(fs::path(argv[2]).filename().string(), ss.str(), 3);
    return 0;
  }
  if (argc == 3) {
    const auto n = static_cast<std::size_t>(std::stoul(argv[2]));
    const std::string which = argv[1];
    report(which,
           which == "links"      ? script_link_page(n)
           : which == "siblings" ? sibling_page(n)
           : which == "nested"   ? deep_page(n)
                                 : article_page(n),
           3);
    return 0;
  }
  std::vector<fs::path> pages;
  for (const auto& entry : fs::directory_iterator(TW_ARTICLE_FIXTURES)) {
    if (entry.path().extension() == ".html") pages.push_back(entry.path());
  }
  std::sort(pages.begin(), pages.end());
  std::vector<double> medians;
  for (const auto& path : pages) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const Timing t = run(ss.str(), 50);
    medians.push_back(t.median_ms);
    std::printf("%-20s median %7.3f ms  max %7.3f ms  (parsing %7.3f ms)\n", path.stem().c_str(),
                t.median_ms, t.max_ms, t.parse_median_ms);
  }
  if (!medians.empty()) {
    std::sort(medians.begin(), medians.end());
    std::printf("fixture pages: %zu, median of medians %.3f ms, slowest median %.3f ms\n",
                medians.size(), medians[medians.size() / 2], medians.back());
  }
  if (argc == 2 && std::string(argv[1]) == "fixtures") return 0;  // the fixture pages only
  report("article 256 KB", article_page(256 * 1024), 9);
  report("article 1 MB", article_page(1024 * 1024), 7);
  report("article 5 MB", article_page(5 * 1024 * 1024), 3);
  report("nested 512 deep", deep_page(512), 5);
  report("nested 50000 deep", deep_page(50000), 3);
  report("<b><div> x50000", repeated_page("<b><div>", 50000), 3);
  report("<ul> x50000", repeated_page("<ul>", 50000), 3);
  report("siblings 20000", sibling_page(20000), 3);
  report("siblings 100000", sibling_page(100000), 3);
  report("script links 20000", script_link_page(20000), 3);
  report("script links 100000", script_link_page(100000), 3);
  return 0;
}
