#include "storage/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

#include "platform/crypto/crypto.h"
#include "platform/json/json.h"
#include "storage/tests/test_support.h"

namespace tomeweave::storage {
namespace {

namespace fs = std::filesystem;
using testing::DatabaseTest;
using testing::write_file;
using tomeweave::testing::ScratchFolder;

std::string progress_lines(const fs::path& file) {
  return "🗄️ Connecting to database at: " + file.string() +
         "\n🔗 Database URL: sqlite:" + file.string() +
         "?mode=rwc\n🔄 Running database migrations...\n✅ Database migrations "
         "completed successfully\n";
}

TEST_F(DatabaseTest, FirstStartCreatesFileSchemaAndFolders) {
  const fs::path file = root_.path() / "support" / "Corvallo" / "tomeweave.db";
  EXPECT_EQ(out_.str(), progress_lines(file));
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(db_->temp_storage_dir(), root_.path() / "support" / "Corvallo" / "temp_storage");
  EXPECT_TRUE(fs::is_directory(db_->temp_storage_dir()));

  std::set<std::string> names;
  for (const auto& row : rows("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")) {
    names.insert(row.text("name")->value());
  }
  EXPECT_EQ(names, (std::set<std::string>{
                       "_tomeweave_migrations", "drafts", "conversion_history", "ebooks_library",
                       "idx_drafts_type_created", "idx_history_created", "idx_history_status",
                       "idx_ebooks_created", "idx_ebooks_favorite", "idx_ebooks_format"}));

  auto recorded = rows("SELECT version, description, checksum FROM _tomeweave_migrations");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].text("description")->value(), "initial");
  auto digest = platform::crypto::sha384(initial_schema_sql());
  EXPECT_EQ(recorded[0].blob("checksum")->value(),
            platform::sql::Blob(digest.begin(), digest.end()));
  EXPECT_EQ(initial_schema_sql().substr(0, 48), "-- Initial database schema for Tomeweave Desktop");
  EXPECT_NE(initial_schema_sql().back(), '\n');
}

TEST_F(DatabaseTest, SecondStartAppliesNothing) {
  exec("INSERT INTO drafts VALUES ('d', 't', 'urls', 'manual', 1, '[]')");
  auto before = rows("SELECT installed_on, execution_time FROM _tomeweave_migrations");
  std::ostringstream out, err;
  auto again = DatabaseManager::open(dirs_, out, err);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(out.str(), out_.str());
  auto after = rows("SELECT installed_on, execution_time FROM _tomeweave_migrations");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].values(), before[0].values());
  EXPECT_EQ(rows("SELECT id FROM drafts").size(), 1u);
}

TEST(DatabaseLocation, FirstKnownFolderWins) {
  struct Case {
    const char* name;
    bool support, home, cwd;
    const char* folder;  // relative to the temporary root; empty = fails
  } cases[] = {
      {"data folder", true, true, true, "support/Corvallo"},
      {"home folder", false, true, true, "home/.tomeweave"},
      {"working folder", false, false, true, "cwd"},
      {"none", false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchFolder root("tw-db-");
    platform::dirs::FixedDirs dirs;
    if (c.support) dirs.application_support_dir = root.path() / "support";
    if (c.home) dirs.home_dir = root.path() / "home";
    if (c.cwd) dirs.current = root.path() / "cwd";
    std::ostringstream out, err;
    auto db = DatabaseManager::open(dirs, out, err);
    if (*c.folder == '\0') {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().text(),
                "Internal Error: Cannot determine any suitable directory for database");
      EXPECT_EQ(out.str(), "");
      continue;
    }
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_TRUE(fs::is_regular_file(root.path() / c.folder / "tomeweave.db"));
    EXPECT_EQ((*db)->temp_storage_dir(), root.path() / c.folder / "temp_storage");
  }
}

TEST(DatabaseOpening, FailuresNameTheirStep) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& corvallo);
    const char* error_prefix;
    const char* err_line;  // standard error, empty when nothing is written there
    bool tried_to_connect;
    bool migrated;
  } cases[] = {
      {"folder cannot be created",
       [](const fs::path& corvallo) { write_file(corvallo, "a plain file"); },
       "Internal Error: Cannot create database directory: ", "", false, false},
      {"not a database",
       [](const fs::path& corvallo) {
         fs::create_directories(corvallo);
         write_file(corvallo / "tomeweave.db", std::string(200, 'x'));
       },
       "Internal Error: Database connection failed: file is not a database",
       "❌ Database connection error details: file is not a database\n", true, false},
      {"read-only folder",
       [](const fs::path& corvallo) {
         fs::create_directories(corvallo);
         fs::permissions(corvallo, fs::perms::owner_read | fs::perms::owner_exec);
       },
       "Internal Error: Database connection failed: unable to open database file",
       "❌ Database connection error details: unable to open database file\n", true, false},
      {"temp_storage is a file",
       [](const fs::path& corvallo) {
         fs::create_directories(corvallo);
         write_file(corvallo / "temp_storage", "x");
       },
       "Internal Error: Cannot create temp directory: ", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (::geteuid() == 0 && std::string_view(c.name) == "read-only folder") continue;
    const ScratchFolder root("tw-db-");
    platform::dirs::FixedDirs dirs;
    dirs.application_support_dir = root.path();
    c.prepare(root.path() / "Corvallo");
    std::ostringstream out, err;
    auto db = DatabaseManager::open(dirs, out, err);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text().rfind(c.error_prefix, 0), 0u) << db.error().text();
    EXPECT_EQ(err.str(), c.err_line);
    EXPECT_EQ(out.str().find("Connecting") != std::string::npos, c.tried_to_connect);
    EXPECT_EQ(out.str().find("migrations completed") != std::string::npos, c.migrated);
  }
}

TEST_F(DatabaseTest, TamperedChecksumEndsStartUp) {
  exec("UPDATE _tomeweave_migrations SET checksum = x'0102' WHERE version = 1");
  EXPECT_EXIT(
      {
        ::setenv("XDG_DATA_HOME", (root_.path() / "support").c_str(), 1);
        open_database_or_exit();
      },
      ::testing::ExitedWithCode(1),
      "Failed to initialize database manager: Internal Error: Migration failed: migration 1 was "
      "changed after it was applied \\(checksum mismatch\\)\n");
}

TEST_F(DatabaseTest, ForeignKeysAreEnforced) {
  auto orphan = db_->add_conversion_history("t", "tabs", "no-such-draft", std::nullopt,
                                            std::nullopt, "processing", std::nullopt);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text(),
            "Internal Error: Database insert failed: FOREIGN KEY constraint failed");
  auto book = db_->add_ebook_to_library("t", "tabs", "/x.epub", "x.epub", "no-such-run");
  ASSERT_FALSE(book);
  EXPECT_EQ(book.error().text(),
            "Internal Error: Database insert failed: FOREIGN KEY constraint failed");
}

TEST_F(DatabaseTest, HistoryRowsStampCompletionOnlyForFinishedRuns) {
  struct Case {
    const char* status;
    bool completed;
  } cases[] = {{"processing", false}, {"success", true}, {"failed", true}, {"Success", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto id = db_->add_conversion_history("Book", "urls", std::nullopt, "/o/b.epub", "b.epub",
                                          c.status, std::nullopt);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(id->size(), 36u);
    auto row = rows(
        "SELECT created_at, completed_at, status, file_path FROM conversion_history "
        "WHERE id = ?",
        {*id});
    ASSERT_EQ(row.size(), 1u);
    auto created = row[0].integer("created_at")->value();
    EXPECT_NEAR(static_cast<double>(created), static_cast<double>(std::time(nullptr)), 5);
    auto completed = row[0].integer("completed_at").value();
    EXPECT_EQ(completed.has_value(), c.completed);
    if (c.completed) {
      EXPECT_EQ(*completed, created);
    }
  }
}

TEST_F(DatabaseTest, UpdateOverwritesAllFiveColumns) {
  auto id = db_->add_conversion_history("Book", "tabs", std::nullopt, "/o/b.epub", "b.epub",
                                        "processing", std::nullopt);
  ASSERT_TRUE(id);
  ASSERT_TRUE(db_->update_conversion_history(*id, "failed", std::nullopt, std::nullopt, "boom"));
  auto row = rows("SELECT * FROM conversion_history WHERE id = ?", {*id});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_FALSE(row[0].text("file_path")->has_value());
  EXPECT_FALSE(row[0].text("filename")->has_value());
  EXPECT_EQ(row[0].text("status")->value(), "failed");
  EXPECT_EQ(row[0].text("error_message")->value(), "boom");
  EXPECT_TRUE(row[0].integer("completed_at")->has_value());

  ASSERT_TRUE(db_->update_conversion_history(*id, "processing", "/p", "p", std::nullopt));
  EXPECT_FALSE(
      rows("SELECT completed_at FROM conversion_history")[0].integer("completed_at")->has_value());

  auto missing = db_->update_conversion_history("nope", "success", "/p", "p", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Not Found: Conversion history nope not found");
  EXPECT_EQ(rows("SELECT * FROM conversion_history").size(), 1u);
}

TEST_F(DatabaseTest, RunsLeftProcessingBecomeFailedAndFinishedOnesStay) {
  std::map<std::string, std::string> ids;
  for (const char* status : {"processing", "success", "failed"}) {
    auto id = db_->add_conversion_history(status, "tabs", std::nullopt, std::nullopt, std::nullopt,
                                          status, std::string(status) == "failed" ? "own" : "");
    ASSERT_TRUE(id);
    ids[status] = *id;
  }
  auto marked = db_->fail_unfinished_conversions("Stopped early");
  ASSERT_TRUE(marked) << marked.error().text();
  EXPECT_EQ(*marked, 1u);
  struct Expect {
    const char* was;
    const char* status;
    const char* message;
  } expected[] = {{"processing", "failed", "Stopped early"},
                  {"success", "success", ""},
                  {"failed", "failed", "own"}};
  for (const auto& e : expected) {
    auto row = rows("SELECT * FROM conversion_history WHERE id = ?", {ids[e.was]});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0].text("status")->value(), e.status) << e.was;
    EXPECT_EQ(row[0].text("error_message")->value(), e.message) << e.was;
    EXPECT_TRUE(row[0].integer("completed_at")->has_value()) << e.was;
  }
  EXPECT_EQ(db_->fail_unfinished_conversions("again").value(), 0u);
}

TEST_F(DatabaseTest, LibraryRowMeasuresTheFile) {
  const fs::path file = root_.path() / "book.epub";
  write_file(file, std::string(1234, 'b'));
  const fs::path link = root_.path() / "link.epub";
  fs::create_symlink(file, link);
  struct Case {
    fs::path path;
    std::optional<std::int64_t> size;
  } cases[] = {{file, 1234}, {link, 1234}, {root_.path() / "missing.epub", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto id = db_->add_ebook_to_library("Title", "pdf", c.path.string(), "book.epub", std::nullopt);
    ASSERT_TRUE(id) << id.error().text();
    auto row = rows("SELECT * FROM ebooks_library WHERE id = ?", {*id});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0].integer("file_size").value(), c.size);
    EXPECT_EQ(row[0].text("tags")->value(), "[]");
    EXPECT_EQ(row[0].integer("is_favorite")->value(), 0);
    EXPECT_FALSE(row[0].text("notes")->has_value());
    EXPECT_FALSE(row[0].integer("last_accessed")->has_value());
  }
}

TEST(DatabaseRecords, JsonFormHasEveryKeyInOrder) {
  ConversionHistory run;
  run.id = "r";
  run.title = "T";
  run.conversion_type = "tabs";
  run.created_at = 5;
  run.status = "processing";
  EXPECT_EQ(platform::json::to_json(run),
            R"({"id":"r","title":"T","conversion_type":"tabs","source_draft_id":null,)"
            R"("file_path":null,"filename":null,"created_at":5,"completed_at":null,)"
            R"("status":"processing","error_message":null})");
  EbookLibraryItem book;
  book.id = "b";
  book.title = "T";
  book.original_format = "urls";
  book.file_path = "/p/T.epub";
  book.filename = "T.epub";
  book.file_size = 1234;
  book.created_at = 7;
  book.tags = {"x", "ü"};
  book.is_favorite = true;
  EXPECT_EQ(platform::json::to_json(book),
            R"({"id":"b","title":"T","original_format":"urls","file_path":"/p/T.epub",)"
            R"("filename":"T.epub","file_size":1234,"created_at":7,"last_accessed":null,)"
            R"("tags":["x","ü"],"notes":null,"is_favorite":true,"conversion_history_id":null})");
}

}  // namespace
}  // namespace tomeweave::storage

namespace tomeweave::storage {
namespace {

TEST(DatabaseLocation, PathThatIsNotUtf8OpensTheRealFileAndShowsItLossily) {
  const ScratchFolder root("tw-db-");
  platform::dirs::FixedDirs dirs;
  dirs.application_support_dir = root.path() / "caf\xff";
  std::ostringstream out, err;
  auto db = DatabaseManager::open(dirs, out, err);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_TRUE(fs::is_regular_file(root.path() / "caf\xff" / "Corvallo" / "tomeweave.db"));
  const std::string shown = root.path().string() + "/caf\xEF\xBF\xBD/Corvallo/tomeweave.db";
  EXPECT_EQ(out.str().substr(0, out.str().find("🔄")),
            "🗄️ Connecting to database at: " + shown + "\n🔗 Database URL: sqlite:" + shown +
                "?mode=rwc\n");
}

}  // namespace
}  // namespace tomeweave::storage
