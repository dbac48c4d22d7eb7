#include "platform/shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>

namespace platform::shell {
namespace {

// A table built at test time so each case can hold exactly the files it needs.
class Table {
 public:
  Table& add(std::string key, std::string bytes) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                      reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                      out.data()));
    out.resize(size);
    files_[std::move(key)] = {bytes.size(), std::move(out)};
    return *this;
  }
  Table& add_raw(std::string key, std::size_t original_size, std::vector<unsigned char> stored) {
    files_[std::move(key)] = {original_size, std::move(stored)};
    return *this;
  }
  AssetTable view() {
    entries_.clear();
    for (auto& [key, file] : files_)
      entries_.push_back({key, file.first, file.second.data(), file.second.size()});
    return entries_;
  }

 private:
  std::map<std::string, std::pair<std::size_t, std::vector<unsigned char>>> files_;
  std::vector<AssetEntry> entries_;
};

const std::string kWoff2 = std::string("wOF2\x00\x01\x00\x00", 8) + std::string(40, 'x');

Table front_end() {
  Table t;
  t.add("/index.html", "<!doctype html><title>main</title>")
      .add("/formula-renderer.html", "<!doctype html><title>renderer</title>")
      .add("/assets/main-abc.js", "console.log(1)")
      .add("/assets/main-abc.css", "body{}")
      .add("/assets/logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>")
      .add("/assets/KaTeX_Main-Regular.woff2", kWoff2)
      .add("/assets/KaTeX_Main-Regular.ttf", std::string("\x00\x01\x00\x00\x00\x10", 6))
      .add("/assets/data.json", "{}")
      .add("/assets/notes.txt", "plain")
      .add("/assets/odd.xyz", "???")
      .add("/a b/ü.txt", "spaced");
  return t;
}

TEST(ResolveAsset, PathsMapToFilesAndTypes) {
  Table table = front_end();
  struct Case {
    std::string request;
    std::string path;
    std::string type;
  };
  const std::vector<Case> cases{
      {"/", "index.html", "text/html"},
      {"", "index.html", "text/html"},
      {"/index.html/", "index.html", "text/html"},
      {"/assets/main-abc.js", "assets/main-abc.js", "text/javascript"},
      {"/assets/main-abc.css", "assets/main-abc.css", "text/css"},
      {"/assets/logo.svg", "assets/logo.svg", "image/svg+xml"},
      {"/formula-renderer", "formula-renderer.html", "text/html"},
      {"/assets/missing-icon.svg", "index.html", "text/html"},
      {"/assets/KaTeX_Main-Regular.woff2", "assets/KaTeX_Main-Regular.woff2",
       "application/font-woff"},
      {"/assets/KaTeX_Main-Regular.ttf", "assets/KaTeX_Main-Regular.ttf", "application/font-sfnt"},
      {"/assets/data.json", "assets/data.json", "application/json"},
      {"/assets/notes.txt", "assets/notes.txt", "text/plain"},
      {"/assets/odd.xyz", "assets/odd.xyz", "text/html"},
      {"/%2Findex.html", "index.html", "text/html"},
      {"/a%20b/%C3%BC.txt", "a b/ü.txt", "text/plain"},
      {"/../../etc/passwd", "index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = resolve_asset(table.view(), c.request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, c.path);
    EXPECT_EQ(served->content_type, c.type);
  }
}

TEST(ResolveAsset, FolderIndexAndMissingIndex) {
  Table table;
  table.add("/docs/index.html", "<p>docs</p>");
  auto docs = resolve_asset(table.view(), "/docs");
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(docs->path, "docs/index.html");
  EXPECT_EQ(docs->bytes, "<p>docs</p>");
  // Nothing to fall back to: the request fails instead of serving something arbitrary.
  EXPECT_FALSE(resolve_asset(table.view(), "/elsewhere").has_value());
}

TEST(ResolveAsset, CorruptEntryCountsAsMissing) {
  Table table = front_end();
  table.add_raw("/assets/broken.js", 100, {0x1b, 0xff, 0x00, 0x12, 0x34});
  EXPECT_FALSE(get_asset(table.view(), "/assets/broken.js").has_value());
  auto served = resolve_asset(table.view(), "/assets/broken.js");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->path, "index.html");
  EXPECT_EQ(get_asset(table.view(), "/assets/main-abc.js"), "console.log(1)");
}

TEST(PercentDecode, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  EXPECT_EQ(percent_decode("%e2%82%ac"), "\xE2\x82\xAC");
  EXPECT_EQ(percent_decode("x%FFy"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(percent_decode("%C3"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz"), "%zz");
}

TEST(ContentType, SignatureWinsOverExtensionExceptForSvg) {
  EXPECT_EQ(content_type_for("a.html", "\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(content_type_for("font.bin", "wOFF...."), "application/font-woff");
  EXPECT_EQ(content_type_for("x.svg", "GIF89a<svg>"), "image/svg+xml");
  EXPECT_EQ(content_type_for("icon.ico", std::string("\x00\x00\x01\x00", 4)),
            "image/vnd.microsoft.icon");
  EXPECT_EQ(content_type_for("pic.webp", "RIFF\x10\x00\x00\x00WEBPVP8 "), "image/webp");
  EXPECT_EQ(content_type_for("a.js", "RIFX....WEBP"), "text/javascript");
}

TEST(EmbeddedAssets, TableIsSortedAndHoldsTheHostPage) {
  const auto keys = asset_keys(embedded_assets());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  auto index = resolve_asset(embedded_assets(), "/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->path, "index.html");
  EXPECT_NE(index->bytes.find("<div id=\"app\""), std::string::npos);
}

}  // namespace
}  // namespace platform::shell
