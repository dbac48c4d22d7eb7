#include "infrastructure/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "infrastructure/files.h"

namespace {

namespace cfg = tomeweave::infrastructure::config;
namespace fs = std::filesystem;

const fs::path kFile = "/etc/tw/config.toml";

std::string with(std::string_view from, std::string_view to) {
  std::string text(cfg::default_config_text());
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  return text;
}

TEST(ConfigFile, DefaultTextGivesTheDefaults) {
  const auto text = cfg::default_config_text();
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("\n\n\n"), std::string_view::npos);
  auto c = cfg::parse_config(text, kFile);
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->epub.include_toc);
  EXPECT_EQ(c->epub.toc_depth, 1);
  EXPECT_EQ(c->storage.temp_dir, "temp");
  EXPECT_EQ(c->logging.level, "info");
  EXPECT_EQ(c->timeouts.http_request_timeout, 300u);
  EXPECT_EQ(c->timeouts.url_fetch_timeout, 30u);
  EXPECT_EQ(c->timeouts.file_upload_timeout, 120u);
  EXPECT_EQ(c->timeouts.file_download_timeout, 120u);
  EXPECT_FALSE(c->debug.keep_temp_files);
  EXPECT_EQ(c->auth.landing_root.rfind("https://", 0), 0u);
  EXPECT_EQ(c->pdf.ocr_bridge_url.rfind("https://", 0), 0u);
  EXPECT_TRUE(c->pdf.include_images);
  EXPECT_EQ(c->pdf.post_processor.llm_api_endpoint,
            c->pdf.ocr_bridge_url + "/api/pdf/post-process");
  EXPECT_EQ(c->pdf.post_processor.max_tokens, 4096u);
  EXPECT_FLOAT_EQ(c->pdf.post_processor.temperature, 0.1f);
  EXPECT_TRUE(c->pdf.post_processor.enable_content_cleaning);
  EXPECT_TRUE(c->pdf.post_processor.enable_heading_correction);
  EXPECT_EQ(c->presigned_url.upload_expires_seconds, 3600u);
  EXPECT_EQ(c->presigned_url.download_expires_seconds, 3600u);
}

TEST(ConfigFile, RefusedDocuments) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "missing field `epub`"},
      {with("toc_depth = 1\n", ""), "missing field `toc_depth`"},
      {with("[presigned_url]\nupload_expires_seconds = 3600\ndownload_expires_seconds = 3600\n",
            ""),
       "missing field `presigned_url`"},
      {with("include_toc = true", "include_toc = \"maybe\""),
       "invalid type: string \"maybe\", expected a boolean for key `epub.include_toc` in "
       "/etc/tw/config.toml"},
      {with("toc_depth = 1", "toc_depth = 256"),
       "invalid type: 64-bit integer `256`, expected an unsigned 8 bit integer for key "
       "`epub.toc_depth`"},
      {with("max_tokens = 4096", "max_tokens = 4294967296"),
       "invalid type: 64-bit integer `4294967296`, expected an unsigned 32 bit integer for key "
       "`pdf.post_processor.max_tokens`"},
      {with("url_fetch_timeout = 30", "url_fetch_timeout = -1"),
       "invalid type: 64-bit integer `-1`, expected an unsigned 64 bit or less integer for key "
       "`timeouts.url_fetch_timeout` in /etc/tw/config.toml"},
      {with("temp_dir = \"temp\"", "temp_dir = [\"a\"]"),
       "invalid type: sequence, expected a string for key `storage.temp_dir` in "
       "/etc/tw/config.toml"},
      {with("temperature = 0.1", "temperature = \"warm\""),
       "invalid type: string \"warm\", expected a floating point for key "
       "`pdf.post_processor.temperature` in /etc/tw/config.toml"},
      {"epub = 1\n" + with("[epub]\ninclude_toc = true\ntoc_depth = 1\n", ""),
       "invalid type: 64-bit integer `1`, expected struct EpubConfig"},
      {"presigned_url = [3600]\n" +
           with("[presigned_url]\nupload_expires_seconds = 3600\ndownload_expires_seconds = 3600\n",
                ""),
       "invalid length 1, expected struct PresignedUrlConfig with 2 elements"},
  };
  for (const auto& [document, text] : cases) {
    auto c = cfg::parse_config(document, kFile);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error(), text);
  }
  auto syntax = cfg::parse_config("[epub\n", kFile);
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().find(" at line 1 column "), std::string::npos) << syntax.error();
  EXPECT_TRUE(syntax.error().ends_with(" in /etc/tw/config.toml")) << syntax.error();
}

TEST(ConfigFile, LenientValuesAndNames) {
  std::string text(cfg::default_config_text());
  for (auto [from, to] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"[epub]\ninclude_toc = true\ntoc_depth = 1",
            "[EPUB]\nINCLUDE_TOC = \"Yes\"\nToc_Depth = 255\nunknown = 1"},
           {"max_tokens = 4096", "max_tokens = \"4096\""},
           {"temperature = 0.1", "temperature = 1"},
           {"http_request_timeout = 300", "http_request_timeout = 2.5"},
           {"url_fetch_timeout = 30", "url_fetch_timeout = 2.4"},
           {"[auth]\n", "[auth]\nextra = \"ignored\"\n"},
           {"[presigned_url]\nupload_expires_seconds = 3600\ndownload_expires_seconds = 3600\n",
            "presigned_url = [7, 8, 9]\n[other]\nx = 1\n"},
       }) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  // presigned_url became a root key; move it above the first table so it stays at the root.
  const auto at = text.find("presigned_url = [7, 8, 9]\n");
  text.erase(at, std::string_view("presigned_url = [7, 8, 9]\n").size());
  text = "presigned_url = [7, 8, 9]\n" + text;

  auto c = cfg::parse_config(text, kFile);
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->epub.include_toc);
  EXPECT_EQ(c->epub.toc_depth, 255);
  EXPECT_EQ(c->pdf.post_processor.max_tokens, 4096u);
  EXPECT_EQ(c->pdf.post_processor.temperature, 1.0f);
  EXPECT_EQ(c->timeouts.http_request_timeout, 3u);
  EXPECT_EQ(c->timeouts.url_fetch_timeout, 2u);
  EXPECT_EQ(c->presigned_url.upload_expires_seconds, 7u);
  EXPECT_EQ(c->presigned_url.download_expires_seconds, 8u);

  auto post = cfg::parse_config(
      with("[pdf.post_processor]\nllm_api_endpoint = \"https://ocr.tomeweave.app/api/pdf/"
           "post-process\"\nmax_tokens = 4096\ntemperature = 0.1\nenable_content_cleaning = "
           "true\nenable_heading_correction = true\n",
           "post_processor = [\"e\", 1, 1, true, false]\n"),
      kFile);
  ASSERT_TRUE(post) << post.error();
  EXPECT_EQ(post->pdf.post_processor.temperature, 1.0f);
  EXPECT_FALSE(post->pdf.post_processor.enable_heading_correction);
}

TEST(ConfigFile, LevelAndTempFolder) {
  auto c = *cfg::parse_config(cfg::default_config_text(), kFile);
  using platform::log::Level;
  const std::pair<const char*, Level> levels[] = {
      {"WARN", Level::Warn}, {"verbose", Level::Info}, {"Trace", Level::Trace}, {"", Level::Info}};
  for (const auto& [text, level] : levels) {
    c.logging.level = text;
    EXPECT_EQ(cfg::log_level(c), level) << text;
  }
  platform::dirs::FixedDirs dirs;
  dirs.temp_dir = "/tmp/x";
  EXPECT_EQ(cfg::resolve_temp_dir(c, dirs), "/tmp/x/temp");
  c.storage.temp_dir = "/var/tmp/tw";
  EXPECT_EQ(cfg::resolve_temp_dir(c, dirs), "/var/tmp/tw");
}

class InitConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tw_config_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "cwd");
    fs::create_directories(root_ / "app/bin");
    dirs_.application_support_dir = root_ / "share";
    dirs_.current = root_ / "cwd";
    dirs_.executable_path = root_ / "app/bin/tomeweave";
  }
  void TearDown() override { fs::remove_all(root_); }

  tl::expected<void, std::string> run(bool dev = true) {
    console_.str("");
    return cfg::init_config(dirs_, console_, {.search_working_folder = dev}, cell_);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(console_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path target() const { return root_ / "share/Corvallo/config.toml"; }
  static void put(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  fs::path root_;
  platform::dirs::FixedDirs dirs_;
  std::ostringstream console_;
  cfg::ConfigCell cell_;
};

TEST_F(InitConfig, FirstStartWritesTheDefault) {
  ASSERT_TRUE(run());
  const std::string r = root_.string();
  const std::vector<std::string> expected = {
      "🎯 Target config path: " + r + "/share/Corvallo/config.toml",
      "🔍 Config file not found at target location, searching for source...",
      "📁 Creating parent directory: " + r + "/share/Corvallo",
      "🔍 Checking CWD: " + r + "/cwd/config.toml",
      "🔍 Checking desktop: " + r + "/cwd/desktop/config.toml",
      "🔍 Executable path: " + r + "/app/bin/tomeweave",
      "🔍 Exe directory: " + r + "/app/bin",
      "🔍 Parent directory: " + r + "/app",
      "🔍 Checking grandparent: " + r + "/config.toml",
      "🔍 Checking exe dir: " + r + "/app/bin/config.toml",
      "🔍 Checking Resources: " + r + "/app/bin/../Resources/config.toml",
      "🔍 Total paths to check: 5",
      "🔍 Testing path: " + r + "/cwd/config.toml - exists: false",
      "🔍 Testing path: " + r + "/cwd/desktop/config.toml - exists: false",
      "🔍 Testing path: " + r + "/config.toml - exists: false",
      "🔍 Testing path: " + r + "/app/bin/config.toml - exists: false",
      "🔍 Testing path: " + r + "/app/bin/../Resources/config.toml - exists: false",
      "❌ No source config file found in any location",
      "🔨 No source config file found, generating default configuration...",
      "✅ Default config file generated successfully",
  };
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(*tomeweave::infrastructure::files::read_file(target()), cfg::default_config_text());
  EXPECT_EQ(cell_.get(), *cfg::parse_config(cfg::default_config_text(), kFile));
}

TEST_F(InitConfig, ReleaseBuildIgnoresTheWorkingFolder) {
  put(root_ / "cwd/config.toml", "planted = true\n");
  ASSERT_TRUE(run(false));
  const auto l = lines();
  EXPECT_EQ(std::count_if(l.begin(), l.end(),
                          [](const std::string& s) { return s.find("CWD") != s.npos; }),
            0);
  EXPECT_NE(std::find(l.begin(), l.end(), "🔍 Total paths to check: 3"), l.end());
  EXPECT_EQ(*tomeweave::infrastructure::files::read_file(target()), cfg::default_config_text());
}

TEST_F(InitConfig, ExistingFileIsKept) {
  put(target(), with("toc_depth = 1", "toc_depth = 7"));
  put(root_ / "app/bin/config.toml", "other = 1\n");
  ASSERT_TRUE(run());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"🎯 Target config path: " + target().string(),
                                      "✅ Config file already exists at: " + target().string()}));
  EXPECT_EQ(cell_.get().epub.toc_depth, 7);
}

TEST_F(InitConfig, FirstExistingCandidateIsCopiedWithItsMode) {
  const fs::path source = root_ / "cwd/config.toml";
  put(source, with("toc_depth = 1", "toc_depth = 9"));
  ::chmod(source.c_str(), 0640);
  put(root_ / "app/Resources/config.toml", "ignored = 1\n");
  ASSERT_TRUE(run());
  const auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "✅ Found source config file at: " + source.string()),
            l.end());
  EXPECT_EQ(l.back(), "✅ Config file copied successfully");
  EXPECT_EQ(cell_.get().epub.toc_depth, 9);
  struct stat info {};
  ASSERT_EQ(::stat(target().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(InitConfig, Failures) {
  // A folder named config.toml counts as found, and cannot be copied.
  fs::create_directories(root_ / "cwd/config.toml");
  auto copied = run();
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().starts_with("Failed to copy config file: ")) << copied.error();
  EXPECT_NE(console_.str().find("cwd/config.toml - exists: true"), std::string::npos);
  fs::remove_all(root_ / "cwd/config.toml");

  // A broken file in the data folder fails every start and is not replaced.
  put(target(), "[epub\n");
  auto broken = run();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().ends_with(" in " + target().string())) << broken.error();
  EXPECT_EQ(*tomeweave::infrastructure::files::read_file(target()), "[epub\n");
  EXPECT_FALSE(cell_.is_set());

  // The data folder's place is taken by a plain file.
  fs::remove_all(root_ / "share");
  put(root_ / "share/Corvallo", "");
  auto blocked = run();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Cannot create config directory: ")) << blocked.error();

  dirs_.application_support_dir.reset();
  auto none = run();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Configuration file not found in data directory");
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{"⚠️  Cannot determine data directory, skipping config copy"}));
}

TEST_F(InitConfig, ShortExecutablePathAndUnknownFolders) {
  dirs_.executable_path = "/tomeweave-bin/tomeweave";
  ASSERT_TRUE(run());
  const auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "🔍 Total paths to check: 4"), l.end());
  EXPECT_EQ(std::count_if(l.begin(), l.end(),
                          [](const std::string& s) { return s.find("grandparent") != s.npos; }),
            0);

  cfg::ConfigCell other;
  fs::remove(target());
  dirs_.current.reset();
  dirs_.executable_path.reset();
  console_.str("");
  ASSERT_TRUE(cfg::init_config(dirs_, console_, {.search_working_folder = true}, other));
  const auto m = lines();
  EXPECT_NE(std::find(m.begin(), m.end(), "❌ Cannot get current working directory"), m.end());
  EXPECT_NE(std::find(m.begin(), m.end(), "❌ Cannot get executable path"), m.end());
  EXPECT_NE(std::find(m.begin(), m.end(), "🔍 Total paths to check: 0"), m.end());
}

TEST_F(InitConfig, CellIsWrittenOnce) {
  ASSERT_TRUE(run());
  fs::remove(target());
  put(target(), with("toc_depth = 1", "toc_depth = 2"));
  auto again = run();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Failed to set global config");
  EXPECT_EQ(cell_.get().epub.toc_depth, 1);
}

TEST(ConfigCellDeathTest, ReadingAnEmptyCellAborts) {
  cfg::ConfigCell empty;
  EXPECT_DEATH((void)empty.get(), "Config not initialized");
}

}  // namespace
