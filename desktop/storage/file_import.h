#pragma once
// Copies the file store's drafts into the database's `drafts` table. Every run inserts every
// readable draft again with a new id; the draft files stay as they are.

#include <filesystem>
#include <string>

#include "infrastructure/error.h"
#include "platform/dirs/dirs.h"
#include "storage/database.h"
#include "storage/drafts.h"
#include "storage/storage.h"

namespace tomeweave::storage {

// One new row each; the result is the new row's id.
[[nodiscard]] AppResult<std::string> store_draft_tabs(const DatabaseManager& db,
                                                      const DraftTabsProject& draft);
[[nodiscard]] AppResult<std::string> store_draft_urls(const DatabaseManager& db,
                                                      const DraftUrlsProject& draft);

// Walks <root>/drafts/tabs then <root>/drafts/urls. Drafts that cannot be read are skipped with
// a warning; when any insert fails the others are still stored and the result is an error
// naming the drafts that were left out.
[[nodiscard]] AppResult<void> migrate_from_file_storage(const DatabaseManager& db,
                                                        const std::filesystem::path& root);

}  // namespace tomeweave::storage
