#pragma once
// The rows of the library, history, draft and file-store commands: everything the table holds
// that needs no window shell, so these rows can be built and tested without one.

#include <string>
#include <vector>

#include "app/router.h"
#include "infrastructure/error.h"
#include "platform/dirs/dirs.h"
#include "storage/database.h"
#include "storage/storage.h"

namespace tomeweave::commands {

std::vector<CommandSpec> library_commands();

// The import of the file store's drafts into the database, with the command's own texts: the
// lock's failure, the storage root's bare message, or "Migration failed: " and the error.
[[nodiscard]] tl::expected<void, std::string> migrate_file_storage_to_db(
    storage::SharedStorage& storage, const storage::DatabaseManager& db,
    const platform::dirs::Dirs& dirs);

}  // namespace tomeweave::commands
