// 50 article pages with 3 images each, served on loopback, converted into one book. The images
// are photographs and screenshots of real sizes (JPEG, WebP, PNG), 14 distinct pictures shared
// across the pages as sites share their pictures. Prints the wall time, the CPU time of the whole
// process (the loopback server's threads included) and the peak resident memory.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/realistic_images.h"
#include "quirewright/urls.h"
#include "tests/fakes/fake_site.h"

namespace {

std::string page(int n) {
  std::string body = "<html><head><title>Article " + std::to_string(n) +
                     "</title></head><body><nav><a href='/'>Home</a> <a href='/news'>News</a>"
                     "</nav><article><h1>Article " +
                     std::to_string(n) + "</h1>";
  for (int p = 0; p < 12; ++p) {
    body += "<p>Paragraph " + std::to_string(p) +
            " of the article, with enough words, commas, and clauses to look like real "
            "reporting about the city, its river, its ferries and the people who use them.</p>";
    if (p % 4 == 1)
      body += "<img src='/img/" + std::to_string(bench_support::picture_for(n, p)) + "'>";
  }
  return body + "</article><aside class='sidebar'><a href='/x'>More</a></aside></body></html>";
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

int main() {
  tests::fakes::FakeSite site;
  const auto pictures = bench_support::distinct_pictures();
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    site.serve("/img/" + std::to_string(i),
               tests::fakes::Reply::with(
                   200, std::string(pictures[i].bytes.begin(), pictures[i].bytes.end()),
                   pictures[i].content_type));
  }
  std::vector<std::string> urls;
  for (int n = 0; n < 50; ++n) {
    site.serve("/article/" + std::to_string(n), tests::fakes::Reply::with(200, page(n)));
    urls.push_back(site.url("/article/" + std::to_string(n)));
  }
  const auto root = std::filesystem::temp_directory_path() / "tw-urls-bench";
  std::filesystem::remove_all(root);
  quirewright::ConverterConfig config{root / "out", root / "tmp", false};

  const auto start = std::chrono::steady_clock::now();
  auto out = quirewright::urls::convert_urls_to_epub(urls, "Bench", config);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  if (!out) {
    std::fprintf(stderr, "conversion failed: %s\n", out.error().text().c_str());
    return 1;
  }
  std::size_t ok = 0;
  for (const auto& r : out->results) ok += r.success ? 1 : 0;
  std::printf("pages %zu/%zu, requests %zu\n", ok, urls.size(), site.journal().size());
  std::printf("wall %.3f s, cpu %.3f s, peak rss %.1f MB\n", wall,
              seconds(usage.ru_utime) + seconds(usage.ru_stime),
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::filesystem::remove_all(root);
  return 0;
}
