#pragma once
// A throw-away home for the real tomeweave executable, run as a child by the tests of start-up
// and of the running program.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

namespace tomeweave::testing {

// A private home: HOME and the XDG folders under one scratch folder.
class TempHome {
 public:
  TempHome() : root_("tw-program-") {
    for (const char* sub : {"home", "data", "config", "cache", "runtime"}) {
      fs::create_directories(root() / sub);
    }
    fs::permissions(root() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const fs::path& root() const { return root_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path data() const { return root() / "data"; }
  // <data>/Corvallo: config.toml, settings.json, the database and the file store.
  fs::path app_data() const { return data() / "Corvallo"; }
  fs::path log_file() const { return data() / "Corvallo.Tomeweave" / "logs" / "Tomeweave.log"; }

  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env;
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    env["HOME"] = home().string();
    env["XDG_DATA_HOME"] = data().string();
    env["XDG_CONFIG_HOME"] = (root() / "config").string();
    env["XDG_CACHE_HOME"] = (root() / "cache").string();
    env["XDG_RUNTIME_DIR"] = (root() / "runtime").string();
    env["NO_PROXY"] = "127.0.0.1,localhost";
    env["no_proxy"] = "127.0.0.1,localhost";
    env["LANG"] = "C.UTF-8";
    return env;
  }

 private:
  ScratchFolder root_;
};

}  // namespace tomeweave::testing
