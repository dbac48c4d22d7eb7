// Step 1 of a PDF conversion for a 300-page range against the loopback peers, which answer at
// once: the whole step, the same upload and OCR requests on their own (the network share), and
// the difference, which is what the program itself spends. First the upload alone of a 20 MiB and
// a 200 MiB file, to show that its memory does not grow with the file. Prints medians of five
// runs and the peak resident memory.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cloud/cloudflare_r2.h"
#include "cloud/pdf_bridge.h"
#include "pdf/pdf.h"
#include "platform/crypto/crypto.h"
#include "platform/images/images.h"
#include "tests/fakes/fake_pdf_services.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kPages = 300;

std::string noise_jpeg_base64(std::mt19937& rng) {
  platform::images::RgbImage image{48, 48, {}};
  image.pixels.resize(48 * 48 * 3);
  for (auto& p : image.pixels) p = static_cast<std::uint8_t>(rng());
  auto jpeg = platform::images::encode_jpeg(image, 75);
  return platform::crypto::base64_encode(jpeg->data(), jpeg->size());
}

// A printed page as the OCR reads it: running head and foot, six paragraphs, formulas of each
// kind, a figure and a footnote.
tests::fakes::FakeOcrPage page(std::uint32_t p, const std::string& image) {
  const std::string sentence =
      "The measured values agree with the model within the stated error, and the remaining "
      "difference is explained by the finite size of the sample used in the experiment. ";
  std::string md = "Journal of Generated Results\n";
  if (p % 20 == 0) md += "# Chapter " + std::to_string(p / 20 + 1) + "\n";
  for (int para = 0; para < 6; ++para) {
    for (int s = 0; s < 14; ++s) md += sentence;
    md += "\n";
    if (para == 1)
      md += "An inline $a_{" + std::to_string(p) + "} + b^2$ and $\\alpha < \\beta$.\n";
    if (para == 3) {
      md += "$$\n\\int_0^{" + std::to_string(p) + "} f(x)\\,dx \\tag{" + std::to_string(p + 1) +
            "}\n$$\n";
    }
    md += "\n";
  }
  md += "![figure](img-" + std::to_string(p) + ".jpeg)\nSee <strong>figure</strong>$^{1}$.\n";
  md += "\n[^1]: A footnote on page " + std::to_string(p) + ".\n" + std::to_string(p + 1) + "\n";
  return {std::move(md), {{"img-" + std::to_string(p) + ".jpeg", image}}};
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

fs::path sparse_file(const fs::path& dir, const std::string& name, std::uintmax_t size) {
  fs::path path = dir / name;
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs("%PDF-1.7\n", f);
    std::fclose(f);
  }
  fs::resize_file(path, size);
  return path;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / "tw-pdf-step1-bench";
  fs::remove_all(root);
  fs::create_directories(root);

  tests::fakes::FakePdfServices fakes;
  fakes.store().keep_bodies(false);
  std::mt19937 rng(7);  // NOLINT(cert-msc51-cpp): the same pages on every run
  const std::string image = noise_jpeg_base64(rng);
  for (std::uint32_t p = 0; p < kPages; ++p) fakes.script_page(p, page(p, image));

  platform::dirs::FixedDirs dirs;
  dirs.application_support_dir = root / "support";
  tomeweave::pdf::pdf::Step1Environment env;
  env.services.cloud_base = fakes.cloud_url();
  env.services.bridge_base = fakes.bridge_url();
  env.services.http_request_timeout = 60;
  env.services.file_upload_timeout = 600;
  env.services.download_expires_seconds = 3600;
  env.dirs = &dirs;

  const fs::path pdf = sparse_file(root, "book.pdf", 20ull << 20);
  std::vector<std::uint32_t> indexes;
  for (std::uint32_t p = 0; p < kPages; ++p) indexes.push_back(p);

  for (std::uintmax_t mib : {20u, 200u}) {
    const fs::path file = sparse_file(root, "upload.pdf", mib << 20);
    const double before = peak_mb();
    auto url = tomeweave::services::cloudflare_r2::upload_to_r2(env.services, file, "pdfs/u.pdf",
                                                                std::nullopt);
    if (!url) {
      std::fprintf(stderr, "upload failed: %s\n", url.error().text().c_str());
      return 1;
    }
    std::printf("upload of %ju MiB: peak rss %.1f MB -> %.1f MB\n", mib, before, peak_mb());
  }
  std::vector<double> whole, network;
  double first_peak = 0;
  std::size_t formulas = 0, markdown = 0;
  for (int run = 0; run < 5; ++run) {
    auto start = Clock::now();
    auto result = tomeweave::pdf::pdf::extract_pdf_formulas_step1(
        nullptr, env, pdf.string(), "Bench Book", std::nullopt, 1, kPages, std::nullopt);
    whole.push_back(since(start));
    // Later runs add only what the loopback peers' many threads keep in malloc arenas of their
    // own (run with MALLOC_ARENA_MAX=1 to see it flat), so the first run is the figure.
    if (run == 0) first_peak = peak_mb();
    if (!result) {
      std::fprintf(stderr, "step 1 failed: %s\n", result.error().text().c_str());
      return 1;
    }
    formulas = result->formulas.size();
    markdown = result->markdown.size();
    (void)tomeweave::pdf::pdf::PENDING_CONVERSIONS().take(result->conversion_id);

    start = Clock::now();
    auto url = tomeweave::services::cloudflare_r2::upload_to_r2(env.services, pdf, "pdfs/b.pdf",
                                                                std::nullopt);
    auto ocr = url ? tomeweave::services::pdf_bridge::perform_pdf_ocr_via_bridge(
                         env.services, *url, indexes, std::nullopt)
                   : decltype(tomeweave::services::pdf_bridge::perform_pdf_ocr_via_bridge(
                         env.services, "", indexes, std::nullopt))(tl::unexpected(url.error()));
    network.push_back(since(start));
    if (!ocr) {
      std::fprintf(stderr, "requests failed: %s\n", ocr.error().text().c_str());
      return 1;
    }
  }
  std::printf("%u pages, %.1f MB of Markdown out, %zu formulas\n", kPages,
              static_cast<double>(markdown) / 1e6, formulas);
  std::printf("step 1: %.3f s; its requests alone: %.3f s; the program's own share: %.3f s\n",
              median(whole), median(network), median(whole) - median(network));
  std::printf(
      "peak rss after one step 1 (loopback peers included): %.1f MB; after all runs %.1f MB\n",
      first_peak, peak_mb());

  fs::remove_all(root);
  return 0;
}
