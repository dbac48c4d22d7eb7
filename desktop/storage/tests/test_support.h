#pragma once
// A database in a temporary data folder, opened the way start-up opens it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/dirs/dirs.h"
#include "storage/database.h"
#include "tests/support/scratch_folder.h"

namespace tomeweave::storage::testing {

inline void write_file(const std::filesystem::path& file, std::string_view content) {
  std::ofstream(file, std::ios::binary) << content;
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs_.application_support_dir = root_.path() / "support";
    dirs_.home_dir = root_.path() / "home";
    dirs_.current = root_.path() / "cwd";
    auto opened = DatabaseManager::open(dirs_, out_, err_);
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = *opened;
  }

  // Raw statements for fixtures the program itself never writes.
  void exec(std::string_view statement, const std::vector<platform::sql::Value>& params = {}) {
    auto done = db_->pool().execute(statement, params);
    ASSERT_TRUE(done) << done.error().message;
  }
  std::vector<platform::sql::Row> rows(std::string_view statement,
                                       const std::vector<platform::sql::Value>& params = {}) {
    auto result = db_->pool().query(statement, params);
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : std::vector<platform::sql::Row>{};
  }
  void add_book(std::string_view id, std::string_view title, std::int64_t created_at,
                std::string_view filename = "book.epub") {
    exec(
        "INSERT INTO ebooks_library (id, title, original_format, file_path, filename, "
        "created_at, tags) VALUES (?, ?, 'tabs', ?, ?, ?, '[]')",
        {std::string(id), std::string(title), "/books/" + std::string(filename),
         std::string(filename), created_at});
  }

  tomeweave::testing::ScratchFolder root_{"tw-db-"};
  platform::dirs::FixedDirs dirs_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::shared_ptr<DatabaseManager> db_;
};

}  // namespace tomeweave::storage::testing
