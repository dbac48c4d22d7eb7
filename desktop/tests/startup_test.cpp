// Each fatal start-up step, seen from outside: the real program with a throw-away home and no
// display, its last line on standard error and its exit status. No display is needed because
// nothing of the window system is touched before the event loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "desktop/tests/program_run.h"
#include "infrastructure/config.h"
#include "platform/dirs/dirs.h"
#include "storage/database.h"

namespace {

namespace fs = std::filesystem;
using tomeweave::testing::lines_of;
using tomeweave::testing::Program;
using tomeweave::testing::put;
using tomeweave::testing::TempHome;

std::string os_text(int error) { return std::generic_category().message(error); }

struct FatalCase {
  const char* name;
  // Spoils the home; answers the line expected last on standard error.
  std::function<std::string(const TempHome&)> prepare;
  bool needs_unprivileged = false;
};

// A config.toml that start-up accepts, so that the later steps are reached.
void write_config(const TempHome& home) {
  put(home.app_data() / "config.toml", tomeweave::infrastructure::config::default_config_text());
}

// The storage root cannot be made: a dangling link stands where its folder must go (this stops
// root as well, whom a read-only folder does not).
void block_storage_root(const TempHome& home) {
  write_config(home);
  fs::create_directory_symlink(home.root() / "nowhere" / "temp_storage",
                               home.app_data() / "temp_storage");
}

std::string storage_root_failure(int error) {
  return "Failed to initialize storage manager: Internal Error: Cannot create storage directory: " +
         os_text(error);
}

const FatalCase kCases[] = {
    {"config that does not parse",
     [](const TempHome& home) {
       const fs::path file = home.app_data() / "config.toml";
       const std::string text = "[logging\nlevel = \"info\"\n";
       put(file, text);
       auto parsed = tomeweave::infrastructure::config::parse_config(text, file);
       return "Failed to initialize config: " + (parsed ? std::string("?") : parsed.error());
     }},
    {"plain file where the data folder must be",
     [](const TempHome& home) {
       put(home.app_data(), "not a folder");
       return "Failed to initialize config: Cannot create config directory: " + os_text(ENOTDIR);
     }},
    {"storage root that cannot be created (a dangling link stands in its place)",
     [](const TempHome& home) {
       block_storage_root(home);
       return storage_root_failure(EEXIST);
     }},
    {"storage root under a read-only data folder",
     [](const TempHome& home) {
       write_config(home);
       fs::permissions(home.app_data(), fs::perms::owner_read | fs::perms::owner_exec,
                       fs::perm_options::replace);
       return storage_root_failure(EACCES);
     },
     true},
    {"plain file where the storage root must be",
     [](const TempHome& home) {
       write_config(home);
       put(home.app_data() / "temp_storage", "not a folder");
       return "Failed to initialize database manager: Internal Error: Cannot create temp "
              "directory: " +
              os_text(ENOTDIR);
     }},
    {"folder where the database file must be",
     [](const TempHome& home) {
       write_config(home);
       fs::create_directories(home.app_data() / "tomeweave.db");
       return std::string(
           "Failed to initialize database manager: Internal Error: Database "
           "connection failed: unable to open database file");
     }},
    {"database file that is not SQLite",
     [](const TempHome& home) {
       write_config(home);
       put(home.app_data() / "tomeweave.db", std::string(4096, 'x'));
       return std::string(
           "Failed to initialize database manager: Internal Error: Database "
           "connection failed: file is not a database");
     }},
    {"folder where settings.json must be",
     [](const TempHome& home) {
       write_config(home);
       fs::create_directories(home.app_data() / "settings.json");
       return "Failed to initialize user settings: I/O error: " + os_text(EISDIR);
     }},
};

TEST(StartupFailures, EachFatalStepPrintsItsLineAndExitsWithOne) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_unprivileged && ::geteuid() == 0) {
      std::printf("[ SKIPPED  ] %s: running as root, whom a read-only folder does not stop\n",
                  c.name);
      continue;
    }
    TempHome home;
    const std::string expected = c.prepare(home);
    // No DISPLAY: a fatal step must end the process before GTK would need one.
    Program program(TW_TOMEWEAVE_EXE, {}, home.environment(), home.root());
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 1);
    const auto err = lines_of(program.err());
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), expected);
    EXPECT_EQ(program.out().find("Tomeweave Desktop App started successfully"), std::string::npos);
  }
}

TEST(StartupFailures, StorageRootFailureLeavesTheDatabaseUntouched) {
  TempHome home;
  block_storage_root(home);
  Program program(TW_TOMEWEAVE_EXE, {}, home.environment(), home.root());
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.wait(std::chrono::seconds(60)), 1);
  EXPECT_FALSE(fs::exists(home.app_data() / "tomeweave.db"));
  // The database's progress lines come only once the file store stands.
  EXPECT_EQ(program.out().find("Connecting to database"), std::string::npos);
}

TEST(StartupFailures, ShellThatCannotStartEndsWith101AfterTheStatesStand) {
  TempHome home;
  write_config(home);
  // Every state is built; only the window system is missing.
  Program program(TW_TOMEWEAVE_EXE, {}, home.environment(), home.root());
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.wait(std::chrono::seconds(60)), 101);
  const auto err = lines_of(program.err());
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back().rfind("error while running tomeweave application: ", 0), 0u) << err.back();
  EXPECT_TRUE(fs::exists(home.app_data() / "tomeweave.db"));
  EXPECT_TRUE(fs::exists(home.app_data() / "settings.json"));
  EXPECT_EQ(program.out().find("Tomeweave Desktop App started successfully"), std::string::npos);
}

// A conversion that was running when the program was killed: its history row still says
// "processing". Answers the row's id.
std::string record_running_conversion(const TempHome& home) {
  platform::dirs::FixedDirs dirs;
  dirs.application_support_dir = home.data();
  std::ostringstream quiet;
  auto db = tomeweave::storage::DatabaseManager::open(dirs, quiet, quiet);
  EXPECT_TRUE(db) << db.error().text();
  if (!db) return {};
  auto id = (*db)->add_conversion_history("Killed", "tabs", std::nullopt, std::nullopt,
                                          std::nullopt, "processing", std::nullopt);
  EXPECT_TRUE(id);
  return id ? *id : std::string();
}

void expect_marked_interrupted(const TempHome& home, const std::string& id) {
  platform::dirs::FixedDirs dirs;
  dirs.application_support_dir = home.data();
  std::ostringstream quiet;
  auto db = tomeweave::storage::DatabaseManager::open(dirs, quiet, quiet);
  ASSERT_TRUE(db);
  auto history = (*db)->get_conversion_history(std::nullopt);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].id, id);
  EXPECT_EQ((*history)[0].status, "failed");
  EXPECT_EQ((*history)[0].error_message,
            "Interrupted: the application stopped before the conversion finished");
  EXPECT_TRUE((*history)[0].completed_at.has_value());
}

std::string own_name() { return "tomeweave-" + std::to_string(::geteuid()); }

// A conversion killed with kill -9 left its working folder, its hidden partial book and a
// "processing" row: the next start removes the first two and fails the row; what only looks
// like ours stays.
TEST(Startup, CleansUpAfterAConversionThatWasKilled) {
  TempHome home;
  write_config(home);
  auto env = home.environment();
  env["TMPDIR"] = (home.root() / "tmp").string();
  const fs::path work = home.root() / "tmp" / "temp" / own_name();
  const fs::path downloads = home.home() / "Downloads";
  fs::create_directories(work / ".tmpK1lled" / "images");
  put(work / ".tmpK1lled" / "images" / "1.png", "png");
  fs::create_directories(work / "notes");
  // As the program makes it: nobody else may enter (else it works in a folder of its own).
  fs::permissions(work, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(downloads);
  put(downloads / ".tomeweave-book.Half42", "PK");
  put(downloads / "Finished.epub", "PK");
  put(downloads / ".tomeweave-book.txt", "the user's");
  const std::string running = record_running_conversion(home);

  Program program(TW_TOMEWEAVE_EXE, {}, env, home.root());
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.wait(std::chrono::seconds(60)), 101);
  EXPECT_NE(program.out().find("🧹 Cleaned up after interrupted conversions: 1 working folders, "
                               "1 partial books, 1 history rows marked failed"),
            std::string::npos)
      << program.out();
  EXPECT_FALSE(fs::exists(work / ".tmpK1lled"));
  EXPECT_FALSE(fs::exists(downloads / ".tomeweave-book.Half42"));
  EXPECT_TRUE(fs::exists(work / "notes"));
  EXPECT_TRUE(fs::exists(downloads / "Finished.epub"));
  EXPECT_TRUE(fs::exists(downloads / ".tomeweave-book.txt"));
  expect_marked_interrupted(home, running);
}

// Someone else's folder or a link holds this user's name in the shared temporary folder: every
// start works in the user's own fallback folder instead, leaves nothing new in the shared one,
// and still cleans up after a conversion killed there.
TEST(Startup, CleansUpInTheFallbackFolderWhenTheSharedNameIsTaken) {
  TempHome home;
  write_config(home);
  auto env = home.environment();
  env["TMPDIR"] = (home.root() / "tmp").string();
  const fs::path shared = home.root() / "tmp" / "temp";
  const fs::path elsewhere = home.root() / "elsewhere";
  fs::create_directories(shared);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, shared / own_name());
  const fs::path fallback = home.data() / "Corvallo.Tomeweave" / "temp";
  fs::create_directories(fallback / ".tmpK1lled");
  fs::permissions(fallback, fs::perms::owner_all, fs::perm_options::replace);
  const std::string running = record_running_conversion(home);

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    Program program(TW_TOMEWEAVE_EXE, {}, env, home.root());
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 101);
    if (start == 1) {
      EXPECT_NE(program.out().find("🧹 Cleaned up after interrupted conversions: 1 working "
                                   "folders, 0 partial books, 1 history rows marked failed"),
                std::string::npos)
          << program.out();
    }
  }
  EXPECT_FALSE(fs::exists(fallback / ".tmpK1lled"));
  std::vector<std::string> in_shared;
  for (const auto& entry : fs::directory_iterator(shared)) {
    in_shared.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(in_shared, std::vector<std::string>{own_name()});
  EXPECT_TRUE(fs::is_empty(elsewhere));
  expect_marked_interrupted(home, running);
}

}  // namespace
