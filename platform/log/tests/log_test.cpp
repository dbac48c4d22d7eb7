#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using platform::log::Level;

TEST(LogLevel, MapsNamesWithoutRegardToCase) {
  struct Case {
    const char* text;
    Level level;
  } cases[] = {{"error", Level::Error}, {"WARN", Level::Warn},    {"Trace", Level::Trace},
               {"debug", Level::Debug}, {"warning", Level::Info}, {"off", Level::Info},
               {"", Level::Info},       {"info", Level::Info}};
  for (const auto& c : cases) EXPECT_EQ(platform::log::parse_level(c.text), c.level) << c.text;
}

TEST(LogLine, HasBracketedUtcDateTimeTargetAndLevel) {
  EXPECT_EQ(platform::log::format_line(0, "tomeweave", Level::Info, "hello"),
            "[1970-01-01][00:00:00][tomeweave][INFO] hello");
  EXPECT_EQ(platform::log::format_line(1700000000, "a::b", Level::Warn, "x"),
            "[2023-11-14][22:13:20][a::b][WARN] x");
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-log-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    platform::log::detach();
    fs::remove_all(dir_);
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(LogFile, DropsRecordsBeforeAttachAndFiltersByLevel) {
  platform::log::info("t", "before attach");
  fs::path file = dir_ / "logs" / "Tomeweave.log";
  ASSERT_TRUE(platform::log::attach({Level::Warn, false, file}));
  platform::log::info("t", "too detailed");
  platform::log::warn("t", "kept {}", 1);
  std::string text = read(file);
  EXPECT_EQ(text.find("before attach"), std::string::npos);
  EXPECT_EQ(text.find("too detailed"), std::string::npos);
  EXPECT_NE(text.find("[t][WARN] kept 1\n"), std::string::npos);
}

TEST_F(LogFile, PastTheLimitTheFileIsBegunAnewWithoutKeptCopies) {
  fs::path file = dir_ / "Tomeweave.log";
  ASSERT_TRUE(platform::log::attach({Level::Info, false, file, 1000}));
  for (int i = 0; i < 40; ++i) platform::log::info("t", "line {:03} {}", i, std::string(40, 'x'));
  platform::log::detach();
  EXPECT_LE(fs::file_size(file), 1000u);
  EXPECT_NE(read(file).find("line 039"), std::string::npos);
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1);
}
