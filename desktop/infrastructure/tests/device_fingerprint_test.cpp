#include "infrastructure/device_fingerprint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace tomeweave::infrastructure::device_fingerprint;

namespace {

class DeviceId : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tw-devid-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    dirs_.application_support_dir = root_ / "support";
    dirs_.home_dir = root_ / "home";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path file() const { return root_ / "support" / "Corvallo" / ".device_id"; }
  void write(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
  platform::dirs::FixedDirs dirs_;
};

TEST_F(DeviceId, AMissingFileGivesANewLowerCaseIdThatIsKept) {
  auto id = get_device_fingerprint(dirs_);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(is_valid_device_id(*id));
  EXPECT_EQ((*id)[12], '4');
  for (char c : *id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  EXPECT_EQ(read(), *id);
  EXPECT_EQ(get_device_fingerprint(dirs_).value(), *id);
}

TEST_F(DeviceId, AValidStoredIdIsTrimmedAndReturnedAsIs) {
  write("  ABCDEF0123456789ABCDEF0123456789\n");
  EXPECT_EQ(get_device_fingerprint(dirs_).value(), "ABCDEF0123456789ABCDEF0123456789");
  EXPECT_EQ(read(), "  ABCDEF0123456789ABCDEF0123456789\n");  // not rewritten
}

TEST_F(DeviceId, ADamagedIdIsReplaced) {
  const char* damaged[] = {"123e4567-e89b-42d3-a456-426614174000",
                           "0123456789abcdef0123456789abcde",
                           "0123456789abcdef0123456789abcdef0",
                           "0123456789abcdef0123456789abcdeg",
                           "",
                           "\xff\xfe"};
  for (const char* text : damaged) {
    write(text);
    auto id = get_device_fingerprint(dirs_);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_TRUE(is_valid_device_id(*id)) << text;
    EXPECT_EQ(read(), *id) << text;
  }
}

TEST_F(DeviceId, FallsBackToTheHomeFolderAndFailsWithoutEither) {
  dirs_.application_support_dir.reset();
  auto id = get_device_fingerprint(dirs_);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(fs::exists(root_ / "home/Library/Application Support/Corvallo/.device_id"));
  dirs_.home_dir.reset();
  auto none = get_device_fingerprint(dirs_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "Internal Error: Cannot determine application data directory");
}

TEST_F(DeviceId, AnIdThatCannotBeSavedIsStillReturnedAndMadeAnewEachTime) {
  fs::create_directories(file());  // a folder where the file belongs
  auto first = get_device_fingerprint(dirs_);
  auto second = get_device_fingerprint(dirs_);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
}

}  // namespace
