/*
 * Checks folder lookup with fixed folders, with a temporary home and changed environment
 * variables, and with user-dirs text passed in directly. The environment test writes a user-dirs
 * file midway and queries the same SystemDirs before and after, which works because nothing is
 * cached.
 */
#include "platform/dirs/dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

namespace {

namespace d = platform::dirs;
namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied before the change, since setenv may invalidate the pointer getenv
    // returned; nullopt records a variable that was unset.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Backwards, so that a variable set several times, as XDG_DATA_HOME is below, ends with its
    // oldest saved value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Dirs, DerivedFoldersFollowApplicationSupport) {
  d::FixedDirs dirs;
  EXPECT_FALSE(dirs.data_dir());
  EXPECT_FALSE(dirs.log_dir());
  dirs.application_support_dir = "/h/.local/share";
  EXPECT_EQ(*dirs.data_dir(), "/h/.local/share/Corvallo");
  EXPECT_EQ(*dirs.app_dir(), "/h/.local/share/Corvallo.Tomeweave");
  EXPECT_EQ(*dirs.log_dir(), "/h/.local/share/Corvallo.Tomeweave/logs");
  EXPECT_FALSE(dirs.executable());
}

TEST(Dirs, SystemFoldersComeFromTheEnvironment) {
  // A private folder: several test runs (plain and sanitized builds) may share this machine.
  std::string pattern = (fs::temp_directory_path() / "tw_dirs_home_XXXXXX").string();
  // mkdtemp writes the chosen name over the Xs in pattern itself, so home has to be taken from it
  // afterwards.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path home = pattern;
  fs::create_directories(home / ".config");
  ScopedEnv env;
  env.set("HOME", home.c_str());
  env.set("XDG_DATA_HOME", nullptr);
  env.set("XDG_CONFIG_HOME", nullptr);
  const d::SystemDirs dirs;
  EXPECT_EQ(*dirs.application_support(), home / ".local/share");
  EXPECT_EQ(*dirs.downloads(), home / "Downloads");  // no user-dirs file yet

  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // downloads() reads it.
  std::ofstream(home / ".config/user-dirs.dirs")
      << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\nXDG_DOCUMENTS_DIR=\"$HOME\"\n";
  EXPECT_EQ(*dirs.downloads(), home / "Fetched");
  EXPECT_EQ(*dirs.documents(), home / "Documents");  // set to $HOME means disabled

  env.set("XDG_DATA_HOME", "relative/ignored");
  EXPECT_EQ(*dirs.application_support(), home / ".local/share");
  env.set("XDG_DATA_HOME", "/data/xdg");
  EXPECT_EQ(*dirs.data_dir(), "/data/xdg/Corvallo");

  EXPECT_TRUE(dirs.executable()->is_absolute());
  EXPECT_TRUE(dirs.current_dir());
  fs::remove_all(home);
}

TEST(Dirs, ParseUserDir) {
  const fs::path home = "/home/u";
  EXPECT_EQ(*d::parse_user_dir("XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "XDG_DOWNLOAD_DIR", home),
            "/srv/dl");
  // Covers a space inside the quotes and a last line without a newline.
  EXPECT_EQ(*d::parse_user_dir("XDG_DOWNLOAD_DIR=\"$HOME/D l\"", "XDG_DOWNLOAD_DIR", home),
            "/home/u/D l");
  EXPECT_FALSE(d::parse_user_dir("XDG_DOWNLOAD_DIRX=\"/x\"", "XDG_DOWNLOAD_DIR", home));
  EXPECT_FALSE(d::parse_user_dir("XDG_DOWNLOAD_DIR=\"rel\"", "XDG_DOWNLOAD_DIR", home));
}

}  // namespace
