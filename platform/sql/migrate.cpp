#include "platform/sql/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "platform/crypto/crypto.h"

namespace platform::sql {

namespace {

struct Applied {
  bool success;
  Blob checksum;
};

[[nodiscard]] Result<std::map<std::int64_t, Applied>> read_applied(Connection& connection) {
  auto rows = connection.query(
      fmt::format("SELECT version, success, checksum FROM {} ORDER BY version", kMigrationTable));
  if (!rows) return tl::unexpected(rows.error());
  std::map<std::int64_t, Applied> applied;
  for (const Row& row : *rows) {
    auto version = row.integer("version");
    auto success = row.integer("success");
    auto checksum = row.blob("checksum");
    if (!version || !success || !checksum || !*version) {
      return tl::unexpected(Error{0, "the migration bookkeeping table holds an unreadable row"});
    }
    applied[**version] = Applied{success->value_or(0) != 0, checksum->value_or(Blob{})};
  }
  return applied;
}

}  // namespace

Blob migration_checksum(std::string_view sql) {
  auto digest = platform::crypto::sha384(sql);
  return Blob(digest.begin(), digest.end());
}

Result<std::vector<std::int64_t>> run_migrations(Pool& pool,
                                                 std::span<const Migration> migrations) {
  auto connection = pool.acquire();
  if (!connection) return tl::unexpected(connection.error());
  Connection& db = **connection;

  if (auto created = db.execute_script(
          fmt::format("CREATE TABLE IF NOT EXISTS {} (\n"
                      "    version BIGINT PRIMARY KEY,\n"
                      "    description TEXT NOT NULL,\n"
                      "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                      "    success BOOLEAN NOT NULL,\n"
                      "    checksum BLOB NOT NULL,\n"
                      "    execution_time BIGINT NOT NULL\n"
                      ")",
                      kMigrationTable));
      !created) {
    return tl::unexpected(created.error());
  }

  auto applied = read_applied(db);
  if (!applied) return tl::unexpected(applied.error());

  for (const auto& [version, record] : *applied) {
    if (!record.success) {
      return tl::unexpected(
          Error{0, fmt::format("migration {} is recorded as not completed", version)});
    }
  }
  for (const auto& [applied_version, record] : *applied) {
    // clang 14 cannot capture a structured binding in a lambda.
    const auto version = applied_version;
    bool known = std::any_of(migrations.begin(), migrations.end(),
                             [&](const Migration& m) { return m.version == version; });
    if (!known) {
      return tl::unexpected(Error{
          0, fmt::format("migration {} is recorded in the database but unknown to this program",
                         version)});
    }
  }

  std::vector<const Migration*> ordered;
  for (const Migration& m : migrations) ordered.push_back(&m);
  std::sort(ordered.begin(), ordered.end(),
            [](const Migration* a, const Migration* b) { return a->version < b->version; });

  std::vector<std::int64_t> ran;
  for (const Migration* migration : ordered) {
    Blob checksum = migration_checksum(migration->sql);
    if (auto found = applied->find(migration->version); found != applied->end()) {
      if (found->second.checksum != checksum) {
        return tl::unexpected(Error{
            0, fmt::format("migration {} was changed after it was applied (checksum mismatch)",
                           migration->version)});
      }
      continue;
    }

    const auto started = std::chrono::steady_clock::now();
    auto done = db.transaction([&]() -> Result<void> {
      if (auto script = db.execute_script(migration->sql); !script) {
        return tl::unexpected(Error{script.error().code,
                                    fmt::format("migration {} ({}) failed: {}", migration->version,
                                                migration->description, script.error().message)});
      }
      auto recorded = db.execute(
          fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) "
                      "VALUES (?, ?, ?, ?, ?)",
                      kMigrationTable),
          {migration->version, migration->description, std::int64_t{1}, checksum,
           std::int64_t{-1}});
      if (!recorded) return tl::unexpected(recorded.error());
      return {};
    });
    if (!done) return tl::unexpected(done.error());

    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    if (auto timed = db.execute(
            fmt::format("UPDATE {} SET execution_time = ? WHERE version = ?", kMigrationTable),
            {static_cast<std::int64_t>(elapsed), migration->version});
        !timed) {
      return tl::unexpected(timed.error());
    }
    ran.push_back(migration->version);
  }
  return ran;
}

}  // namespace platform::sql
