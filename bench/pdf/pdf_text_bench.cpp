// The text pipeline of step 1 on a generated 500-page OCR result (about 5 MB of Markdown, 2,000
// formulas, 500 images of a few KB), from the OCR pages to the Markdown with placeholders. Then
// one 5 MB page whose "$$" is never closed against the same page with it closed: the patterns
// must stay linear. Prints wall times and the peak resident memory.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pdf/formula_extraction.h"
#include "pdf/markdown_repairs.h"
#include "pdf/text_pipeline.h"
#include "platform/crypto/crypto.h"
#include "platform/images/images.h"

namespace {

using tomeweave::pdf::mistral_ocr::MistralImage;
using tomeweave::pdf::mistral_ocr::MistralPage;
using Clock = std::chrono::steady_clock;

std::string noise_jpeg_base64(std::mt19937& rng) {
  platform::images::RgbImage image{48, 48, {}};
  image.pixels.resize(48 * 48 * 3);
  for (auto& p : image.pixels) p = static_cast<std::uint8_t>(rng());
  auto jpeg = platform::images::encode_jpeg(image, 75);
  return platform::crypto::base64_encode(jpeg->data(), jpeg->size());
}

std::vector<MistralPage> generate_pages() {
  std::mt19937 rng(7);  // NOLINT(cert-msc51-cpp): the same pages on every run
  const std::string image = noise_jpeg_base64(rng);
  const std::string sentence =
      "The measured values agree with the model within the stated error, and the remaining "
      "difference is explained by the finite size of the sample used in the experiment. ";
  std::vector<MistralPage> pages;
  for (std::uint32_t p = 0; p < 500; ++p) {
    std::string md = "Journal of Generated Results\n";
    if (p % 20 == 0) md += "# Chapter " + std::to_string(p / 20 + 1) + "\n";
    for (int para = 0; para < 6; ++para) {
      for (int s = 0; s < 14; ++s) md += sentence;
      md += "\n";
      if (para == 1)
        md += "An inline $a_{" + std::to_string(p) + "} + b^2$ and $\\alpha < \\beta$.\n";
      if (para == 3)
        md += "$$\n\\int_0^{" + std::to_string(p) + "} f(x)\\,dx \\tag{" + std::to_string(p + 1) +
              "}\n$$\n";
      if (para == 4) md += "$E_{" + std::to_string(p) + "} = mc^2$ (" + std::to_string(p) + ")\n";
      md += "\n";
    }
    md += "![figure](img-" + std::to_string(p) + ".jpeg)\nSee <strong>figure</strong>$^{1}$.\n";
    md += "\n[^1]: A footnote on page " + std::to_string(p) + ".\n" + std::to_string(p + 1) + "\n";
    MistralImage img{"img-" + std::to_string(p) + ".jpeg", 0, 0, 48, 48, image};
    pages.push_back({p, std::move(md), {std::move(img)}});
  }
  return pages;
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The repairs and the extraction on one page: every pattern that has to look for a closing "$$".
double page_time(const std::string& page) {
  const auto start = Clock::now();
  std::string md = tomeweave::pdf::pdf::normalize_tag_numbers(page);
  md = tomeweave::pdf::pdf::restructure_numbered_formulas(md);
  auto extracted = tomeweave::pdf::pdf::extract_formulas(md, start);
  return extracted ? since(start) : -1;
}

}  // namespace

int main() {
  std::vector<MistralPage> pages = generate_pages();
  std::size_t bytes = 0;
  for (const auto& page : pages) bytes += page.markdown.size() + page.images[0].image_base64.size();
  const auto root = std::filesystem::temp_directory_path() / "tw-pdf-text-bench";
  std::filesystem::remove_all(root);

  const auto start = Clock::now();
  auto result =
      tomeweave::pdf::pdf::run_text_pipeline(std::move(pages), root / "images", {}, start);
  const double wall = since(start);
  if (!result) {
    std::fprintf(stderr, "pipeline failed: %s\n", result.error().text().c_str());
    return 1;
  }
  std::printf("500 pages, %.1f MB in (images included), %.1f MB out, %zu formulas\n",
              static_cast<double>(bytes) / 1e6, static_cast<double>(result->markdown.size()) / 1e6,
              result->formulas.size());
  std::printf("text pipeline: wall %.3f s, peak rss %.1f MB\n", wall, peak_mb());
  std::filesystem::remove_all(root);

  std::string body;
  while (body.size() < 5'000'000) body += "word $x$ and more text here, $$ y $$ then prose. ";
  const double closed = page_time("$$ a $$\n" + body);
  const double unclosed = page_time("$$ a\n" + body);
  std::printf("5 MB page: closed $$ %.3f s, unclosed $$ %.3f s\n", closed, unclosed);
  std::printf("peak rss %.1f MB\n", peak_mb());
  return 0;
}
