#pragma once
// Embedded, checksummed schema migrations. Each applied migration is recorded in a bookkeeping
// table of the same database; a recorded migration whose text has changed, one this program does
// not know, or one left incomplete stops the run instead of being guessed around.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"

namespace platform::sql {

struct Migration {
  std::int64_t version;
  std::string description;
  std::string_view sql;  // the exact embedded bytes; the checksum is taken over them
};

// Our own table name, so a database touched by another tool's bookkeeping is not misread.
inline constexpr std::string_view kMigrationTable = "_tomeweave_migrations";

// SHA-384 of the migration text (48 bytes).
Blob migration_checksum(std::string_view sql);

// Applies, in version order, every migration not yet recorded; each one runs with its
// bookkeeping row in one transaction. Returns the versions applied by this run.
[[nodiscard]] Result<std::vector<std::int64_t>> run_migrations(
    Pool& pool, std::span<const Migration> migrations);

}  // namespace platform::sql
