#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "cloud/cloudflare_r2.h"
#include "cloud/pdf_bridge.h"
#include "platform/log/log.h"
#include "tests/fakes/fake_pdf_services.h"

namespace tomeweave::services {
namespace {

namespace fs = std::filesystem;
using tests::fakes::FakePdfServices;
using tests::fakes::kSignature;
using tests::fakes::Reply;

class PdfRequestsTest : public ::testing::Test {
 protected:
  PdfRequestsTest() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("tw_pdf_requests_" + std::to_string(rd()));
    fs::create_directories(dir_);
    settings_.cloud_base = pdf_services::trim_trailing_slashes(fake_.cloud_url() + "//");
    settings_.bridge_base = fake_.bridge_url();
    settings_.http_request_timeout = 10;
    settings_.file_upload_timeout = 300;
    settings_.download_expires_seconds = 3600;
    settings_.device_id = [] {
      return std::optional<std::string>("0123456789abcdef0123456789abcdef");
    };
    log_file_ = dir_ / "log.txt";
    platform::log::Options options;
    options.to_stdout = false;
    options.file = log_file_;
    platform::log::attach(options);
  }
  ~PdfRequestsTest() override {
    platform::log::detach();
    fs::remove_all(dir_);
  }
  fs::path pdf(const std::string& bytes) {
    fs::path p = dir_ / "book.pdf";
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string log() const {
    std::ifstream in(log_file_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  FakePdfServices fake_;
  pdf_services::PdfServiceSettings settings_;
  fs::path dir_;
  fs::path log_file_;
};

TEST_F(PdfRequestsTest, UploadStreamsTheFileAndReturnsTheDownloadUrl) {
  auto url = cloudflare_r2::upload_to_r2(settings_, pdf("%PDF-1.4 body"), "pdfs/a.pdf", "acc");
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(*url, fake_.store().presigned_url("pdfs/a.pdf", "GET"));
  const auto presigns = fake_.cloud().site().requests_for("/api/r2/presign");
  ASSERT_EQ(presigns.size(), 1u);
  EXPECT_EQ(
      presigns[0].body,
      R"({"content_type":"application/pdf","expires_in":3600,"key":"pdfs/a.pdf","method":"PUT"})");
  EXPECT_EQ(presigns[0].header("Authorization"), "Bearer acc");
  EXPECT_EQ(presigns[0].header("X-Device-ID"), "0123456789abcdef0123456789abcdef");
  const auto puts = fake_.store().puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, "%PDF-1.4 body");
  EXPECT_EQ(puts[0].header("Content-Type"), "application/pdf");
  EXPECT_EQ(puts[0].header("Content-Length"), "13");
  EXPECT_EQ(puts[0].header("Transfer-Encoding"), "");
  EXPECT_EQ(puts[0].header("Expect"), "");
}

TEST_F(PdfRequestsTest, MissingDownloadUrlAsksForAGetPresign) {
  fake_.omit_download_url(true);
  settings_.device_id = [] { return std::optional<std::string>(); };
  auto url = cloudflare_r2::upload_to_r2(settings_, pdf("x"), "pdfs/b.pdf", std::nullopt);
  ASSERT_TRUE(url) << url.error().text();
  const auto presigns = fake_.cloud().site().requests_for("/api/r2/presign");
  ASSERT_EQ(presigns.size(), 2u);
  EXPECT_NE(presigns[1].body.find(R"("method":"GET")"), std::string::npos);
  EXPECT_EQ(presigns[0].header("Authorization"), "") << "no account, no bearer";
  EXPECT_EQ(presigns[0].header("X-Device-ID"), "");
  EXPECT_NE(log().find("Download URL missing in PUT response, requesting GET presigned URL..."),
            std::string::npos);
}

TEST_F(PdfRequestsTest, UploadFailuresNeverShowTheSignature) {
  fake_.store().fail_puts(403, "");
  auto refused = cloudflare_r2::upload_to_r2(settings_, pdf("x"), "pdfs/c.pdf", std::nullopt);
  ASSERT_FALSE(refused);
  const std::string bare =
      pdf_services::without_query(fake_.store().presigned_url("pdfs/c.pdf", "PUT"));
  EXPECT_EQ(refused.error().text(),
            "API Error: Upload via presigned URL failed with status 403 "
            "Forbidden. upload_url=" +
                bare + ", body=");

  struct Case {
    Reply reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Reply::with(200, R"({"success":false,"error":"quota exceeded"})", "application/json"),
       "API Error: quota exceeded"},
      {Reply::with(200, R"({"success":true})", "application/json"),
       "API Error: Presign response missing data"},
      {Reply::with(200, R"({"success":true,"data":{}})", "application/json"),
       "API Error: Presign response missing upload_url"},
      {Reply::with(502, "<html>bad gateway</html>"),
       "Parse Error: Failed to parse presign response: "},
      {Reply::with(500, R"({"success":true,"message":"later"})", "application/json"),
       "API Error: later"},
  };
  for (const Case& c : cases) {
    fake_.cloud().site().serve("/api/r2/presign", c.reply);
    auto result = cloudflare_r2::upload_to_r2(settings_, pdf("x"), "pdfs/d.pdf", std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with(c.text)) << result.error().text();
  }
  auto missing = cloudflare_r2::upload_to_r2(settings_, dir_ / "none.pdf", "pdfs/e.pdf", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "File operation error: Failed to stat file for upload: No such file or directory");
  EXPECT_EQ(log().find(kSignature), std::string::npos) << log();
}

// The file is never held in memory: 150 MiB go out in small reads.
TEST_F(PdfRequestsTest, LargeSparseFileGetsTheLongerLimitAndIsStreamed) {
  fake_.store().keep_bodies(false);
  const fs::path big = dir_ / "big.pdf";
  std::ofstream(big).close();
  fs::resize_file(big, 150ull * 1024 * 1024);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto url = cloudflare_r2::upload_to_r2(settings_, big, "pdfs/big.pdf", std::nullopt);
  ASSERT_TRUE(url) << url.error().text();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 40 * 1024) << "kB of peak memory added";
  ASSERT_EQ(fake_.store().puts().size(), 1u);
  EXPECT_EQ(fake_.store().puts()[0].bytes, 150ull * 1024 * 1024);
  EXPECT_NE(log().find("Large upload detected (150 MB); bumping timeout to 600s"),
            std::string::npos);
}

TEST_F(PdfRequestsTest, TokenThenBridge) {
  auto url = cloudflare_r2::upload_to_r2(settings_, pdf("x"), "pdfs/f.pdf", std::nullopt);
  ASSERT_TRUE(url);
  auto reply = pdf_bridge::perform_pdf_ocr_via_bridge(settings_, *url, {3, 4}, "acc");
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ(reply->pages.size(), 2u);
  EXPECT_EQ(reply->pages[0].index, 3u);
  EXPECT_EQ(reply->pages[0].images.at(0).id, "img-0.jpeg");
  const auto token = fake_.cloud().site().requests_for("/api/pdf/token").at(0);
  EXPECT_EQ(
      token.body,
      R"({"include_images":false,"model":"default","pages":[3,4],"resource_url":")" + *url + "\"}");
  EXPECT_EQ(token.header("Authorization"), "Bearer acc");
  const auto ocr = fake_.bridge().requests_for("/api/ocr").at(0);
  EXPECT_EQ(ocr.body, R"({"resource_url":")" + *url +
                          R"(","pages":[3,4],"include_images":false,"model":"default"})");
  EXPECT_EQ(ocr.header("Authorization"), "Bearer " + fake_.issued_tokens().at(0));
  EXPECT_EQ(ocr.header("X-Device-ID"), "");

  struct Case {
    std::string path;
    Reply reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/api/ocr", Reply::with(500, R"({"success":false})", "application/json"),
       "API Error: OCR bridge request failed with status 500 Internal Server Error"},
      {"/api/ocr", Reply::with(200, R"({"success":true,"message":"m"})", "application/json"),
       "API Error: OCR bridge response missing data field"},
      {"/api/ocr",
       Reply::with(200, R"({"success":true,"data":{"pages":[{"index":0,"markdown":"",
          "images":null}]}})",
                   "application/json"),
       "Parse Error: Failed to parse OCR bridge response: "},
      {"/api/pdf/token", Reply::with(401, "<html>no</html>"),
       "Parse Error: Failed to parse PDF token response: "},
      {"/api/pdf/token",
       Reply::with(200, R"({"success":false,"message":"token limit reached"})", "application/json"),
       "API Error: token limit reached"},
      {"/api/pdf/token",
       Reply::with(
           200,
           R"({"success":true,"data":{"token":"t","expires_at":1,"issued_at":2,"algorithm":"a"}})",
           "application/json"),
       "Parse Error: Failed to parse PDF token response: missing field `nonce`"},
  };
  for (const Case& c : cases) {
    FakePdfServices fresh;
    settings_.cloud_base = fresh.cloud_url();
    settings_.bridge_base = fresh.bridge_url();
    auto good = cloudflare_r2::upload_to_r2(settings_, pdf("x"), "pdfs/g.pdf", std::nullopt);
    ASSERT_TRUE(good);
    (c.path == "/api/ocr" ? fresh.bridge() : fresh.cloud().site()).serve(c.path, c.reply);
    auto result = pdf_bridge::perform_pdf_ocr_via_bridge(settings_, *good, {0}, std::nullopt);
    ASSERT_FALSE(result) << c.text;
    EXPECT_TRUE(result.error().text().starts_with(c.text)) << result.error().text();
  }
}

// An answer that announces no length is cut off where it passes the cap, not read to its end.
TEST_F(PdfRequestsTest, AnAnswerOfNoAnnouncedLengthStopsAtTheCap) {
  settings_.max_answer_bytes = 1 << 20;
  fake_.bridge().handle("/api/ocr", [](const tests::fakes::Request&, tests::fakes::Response& res) {
    res.set_header("Content-Type", "application/json");
    res.stream = [](const platform::http::BodyWriter& write) {
      if (!write(R"({"success":true,"data":{"pages":[{"index":0,"markdown":")")) return false;
      const std::string chunk(64 * 1024, 'x');
      for (int i = 0; i < 4096; ++i) {
        if (!write(chunk)) return false;
      }
      return write(R"("}]}})");
    };
  });
  auto url = cloudflare_r2::upload_to_r2(settings_, pdf("x"), "pdfs/c.pdf", std::nullopt);
  ASSERT_TRUE(url);
  auto reply = pdf_bridge::perform_pdf_ocr_via_bridge(settings_, *url, {0}, std::nullopt);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(),
            "Network Error: Failed to read OCR bridge response: the reply body exceeds the limit "
            "of 1048576 bytes");
}

TEST(PdfRecordsTest, StrictReadersAcceptArrayForms) {
  auto token = platform::json::from_json<pdf_bridge::WorkerTokenData>(
      R"(["tok",1099511627776,2,"n","alg"])");
  ASSERT_TRUE(token) << token.error().to_string();
  EXPECT_EQ(token->expires_at, 1099511627776u);
  for (const char* bad :
       {R"(["tok",1,2,"n"])",
        R"({"token":"t","expires_at":-1,"issued_at":2,"nonce":"n","algorithm":"a"})",
        R"({"token":"t","expires_at":1.5,"issued_at":2,"nonce":"n","algorithm":"a"})"}) {
    EXPECT_FALSE(platform::json::from_json<pdf_bridge::WorkerTokenData>(bad)) << bad;
  }
  auto image = platform::json::from_json<pdf::mistral_ocr::MistralImage>(
      R"({"id":"i","top_left_x":-1,"top_left_y":0,"bottom_right_x":2147483648,"bottom_right_y":0,"image_base64":""})");
  EXPECT_FALSE(image);
  auto page = platform::json::from_json<pdf::mistral_ocr::MistralPage>(
      R"({"index":1,"markdown":"m","extra":[1]})");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->images.empty());
}

}  // namespace
}  // namespace tomeweave::services
