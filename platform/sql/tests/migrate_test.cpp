#include "platform/sql/migrate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace platform::sql {
namespace {

namespace fs = std::filesystem;

std::string hex(const Blob& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS a (x INTEGER);\nCREATE INDEX IF NOT EXISTS a_x ON a (x)";

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = fs::temp_directory_path() /
            ("tw-migrate-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    fs::remove(file_);
    auto pool = Pool::open(file_, {});
    ASSERT_TRUE(pool);
    pool_ = *pool;
  }
  void TearDown() override {
    pool_.reset();
    fs::remove(file_);
  }
  std::vector<Migration> set(std::string_view sql = kSchema) { return {{1, "initial", sql}}; }

  fs::path file_;
  std::shared_ptr<Pool> pool_;
};

TEST(MigrationChecksum, IsSha384OfTheExactText) {
  EXPECT_EQ(hex(migration_checksum("abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
}

TEST_F(MigrateTest, AppliesOnceAndRecordsIt) {
  auto first = run_migrations(*pool_, set());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, std::vector<std::int64_t>{1});
  auto second = run_migrations(*pool_, set());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->empty());

  auto rows = pool_->query(
      "SELECT version, description, success, checksum, execution_time, installed_on FROM "
      "_tomeweave_migrations");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const Row& row = (*rows)[0];
  EXPECT_EQ(row.integer("version")->value(), 1);
  EXPECT_EQ(row.text("description")->value(), "initial");
  EXPECT_EQ(row.integer("success")->value(), 1);
  EXPECT_EQ(row.blob("checksum")->value(), migration_checksum(kSchema));
  EXPECT_GE(row.integer("execution_time")->value(), 0);
  EXPECT_TRUE(row.text("installed_on")->has_value());
}

TEST_F(MigrateTest, RefusesRecordsItCannotTrust) {
  struct Case {
    const char* name;
    const char* tamper;
    const char* message;
  } cases[] = {
      {"changed checksum", "UPDATE _tomeweave_migrations SET checksum = x'00' WHERE version = 1",
       "migration 1 was changed after it was applied (checksum mismatch)"},
      {"unknown version",
       "INSERT INTO _tomeweave_migrations (version, description, success, checksum, "
       "execution_time) VALUES (2, 'later', 1, x'00', 5)",
       "migration 2 is recorded in the database but unknown to this program"},
      {"incomplete", "UPDATE _tomeweave_migrations SET success = 0 WHERE version = 1",
       "migration 1 is recorded as not completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pool_->execute("DROP TABLE IF EXISTS _tomeweave_migrations"));
    ASSERT_TRUE(run_migrations(*pool_, set()));
    ASSERT_TRUE(pool_->execute(c.tamper));
    auto result = run_migrations(*pool_, set());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST_F(MigrateTest, FailingScriptLeavesNoTraceOfItself) {
  auto result = run_migrations(
      *pool_, set("CREATE TABLE a (x INTEGER);\nCREATE TABLE b (y INTEGER REFERENCES"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message.rfind("migration 1 (initial) failed: ", 0), 0u)
      << result.error().message;
  EXPECT_TRUE(pool_->query("SELECT name FROM sqlite_master WHERE name = 'a'")->empty());
  EXPECT_TRUE(pool_->query("SELECT * FROM _tomeweave_migrations")->empty());
}

}  // namespace
}  // namespace platform::sql
