#pragma once
// A scratch folder for a test that starts the shell.

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/shell/shell.h"
#include "tests/support/scratch_folder.h"

namespace tomeweave::testing {

// HOME and the XDG folders point into the folder, so the web engine's data and caches stay
// there; the shell's own folders are inside too.
class ShellHome {
 public:
  explicit ShellHome(std::string_view prefix) : folder_(prefix) {
    std::filesystem::create_directories(root() / "home");
    ::setenv("HOME", (root() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root() / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
  }

  const std::filesystem::path& root() const { return folder_.path(); }

  // The shell's options with its application data and temporary files inside.
  platform::shell::Options options(platform::shell::AssetTable assets) const {
    platform::shell::Options o;
    o.assets = assets;
    o.app_data_dir = root() / "appdata";
    o.temp_dir = root() / "tmp";
    return o;
  }

 private:
  ScratchFolder folder_;
};

}  // namespace tomeweave::testing
