/*
 * Builds the table that ties the front end's command names to calls on the database or the older
 * file store. Entries mostly point straight at a member function, and the reply form beside it
 * words the failure and turns success into JSON or a fixed sentence. Two entries go through free
 * functions instead: deleting a book, which needs the current output folder, and importing the
 * file store into the database, which first resolves the store's root under its lock.
 */
#include "commands/library.h"

#include <cstdint>
#include <optional>

#include "commands/row.h"
#include "infrastructure/converter_config.h"
#include "platform/log/log.h"
#include "storage/file_import.h"

namespace tomeweave::commands {

namespace {

using storage::DatabaseManager;
using storage::StorageManager;
using Text = std::string;
using OptText = std::optional<std::string>;
using Limit = std::optional<std::int64_t>;

// The front end reads the three counts by position.
platform::json::Value statistics_json(const storage::ConversionStatistics& stats) {
  // The order is total, success, failed: 10 conversions with 7 successes and 3 failures become
  // [10, 7, 3]. Reordering the array would still compile and silently swap the figures.
  return platform::json::Value(platform::json::Array{stats.total, stats.success, stats.failed});
}

// The row's book may only be removed from the folder books are written to now.
AppResult<void> delete_ebook_from_library(
    const DatabaseManager& db, const infrastructure::settings::UserSettingsState& settings,
    const platform::dirs::Dirs& dirs, const Text& id, bool delete_file) {
  // The folder is worked out afresh from the settings on every call, even when delete_file is
  // false. If a book was written to folder A and the setting now names B, it is B that is handed
  // to the database call. The error is passed back as it is; the table entry adds its wording.
  return db.delete_ebook_from_library(id, delete_file,
                                      infrastructure::config::output_folder(settings.get(), dirs));
}

}  // namespace

// Writes its own complete failure messages, which is why its table entry carries only the success
// sentence. An empty result means the import finished.
tl::expected<void, std::string> migrate_file_storage_to_db(storage::SharedStorage& storage,
                                                           const DatabaseManager& db,
                                                           const platform::dirs::Dirs& dirs) {
  // The lock only keeps the import from starting while another user of the store holds it.
  auto root = storage.with_lock(
      [&](const StorageManager&) -> tl::expected<std::filesystem::path, std::string> {
        // The root comes from dirs alone, so the StorageManager given to the callback goes unused.
        auto resolved = storage::resolve_storage_root(dirs);
        // The reply carries the bare message, without the kind's prefix.
        if (!resolved) return tl::unexpected(resolved.error().message());
        // Returning the path by value lets it outlive the callback. The explicit return type is
        // needed because this return and the error return above have different types.
        return *resolved;
      });
  // The result is nested: the outer level tells whether the lock was obtained, the inner one
  // whether the root was resolved. The outer level must be tested first, since dereferencing it
  // without a value is undefined.
  if (!root) return tl::unexpected("Failed to lock storage: " + root.error());
  // The lock was obtained but the root was not found; the message already stands alone, so no
  // prefix is added.
  if (!*root) return tl::unexpected(root->error());
  // The first star passes the lock result, the second reaches the path. This runs after with_lock
  // has returned, not inside its callback.
  auto migrated = storage::migrate_from_file_storage(db, **root);
  // Uses text() here, unlike the root failure above, which uses message().
  if (!migrated) return tl::unexpected("Migration failed: " + migrated.error().text());
  return {};
}

// Each entry gives the name the front end calls, how it runs, the shape of its reply, and then the
// keys of its arguments. Keys stand in the order of the function's own parameters, so moving one
// changes which value goes where. Parameters without a key are not sent by the front end:
// delete_ebook_from_library lists only ebookId and deleteFile, while its database, settings and
// dirs are supplied separately. Names and keys are plain strings, so a change here must be matched
// by the callers.
std::vector<CommandSpec> library_commands() {
  // The braced list copies its elements into the vector, so CommandSpec has to stay copyable.
  // Draft commands exist for both stores, and the _db or _project ending of the name decides which
  // one is reached. In the database one delete_draft_db serves drafts by id alone, whereas the
  // file store has separate deletes for tabs and URLs.
  return {
      // Library and history.
      command<&DatabaseManager::search_ebooks>(
          "search_ebooks", Runs::Task, AsJson{"Failed to search ebooks"}, key<Text>("query")),
      command<&DatabaseManager::get_ebooks_library>("get_ebooks_library", Runs::Task,
                                                    AsJson{"Failed to get ebooks library"},
                                                    key<Limit>("limit")),
      command<&DatabaseManager::update_ebook_favorite>(
          "update_ebook_favorite", Runs::Task,
          AsText{"Failed to update favorite", "Ebook favorite status updated successfully"},
          key<Text>("ebookId"), key<bool>("isFavorite")),
      command<&DatabaseManager::update_ebook_notes>(
          "update_ebook_notes", Runs::Task,
          AsText{"Failed to update notes", "Ebook notes updated successfully"},
          key<Text>("ebookId"), key<OptText>("notes")),
      command<&DatabaseManager::update_ebook_tags>(
          "update_ebook_tags", Runs::Task,
          AsText{"Failed to update tags", "Ebook tags updated successfully"}, key<Text>("ebookId"),
          key<std::vector<Text>>("tags")),
      command<&DatabaseManager::update_ebook_last_accessed>(
          "update_ebook_last_accessed", Runs::Task,
          AsText{"Failed to update last accessed", "Ebook last accessed updated successfully"},
          key<Text>("ebookId")),
      command<&delete_ebook_from_library>(
          "delete_ebook_from_library", Runs::Task,
          AsText{"Failed to delete ebook", "Ebook deleted from library successfully"},
          key<Text>("ebookId"), key<bool>("deleteFile")),
      command<&DatabaseManager::get_conversion_history>("get_conversion_history", Runs::Task,
                                                        AsJson{"Failed to get conversion history"},
                                                        key<Limit>("limit")),
      command<&DatabaseManager::get_conversion_statistics>(
          "get_conversion_statistics", Runs::Task,
          AsJsonBy<storage::ConversionStatistics>{"Failed to get statistics", statistics_json}),

      // Drafts in the database.
      command<&DatabaseManager::get_draft_tabs>("get_draft_tabs_db", Runs::Task,
                                                AsJson{"Failed to get draft tabs"},
                                                key<Text>("draftId")),
      command<&DatabaseManager::get_draft_urls>("get_draft_urls_db", Runs::Task,
                                                AsJson{"Failed to get draft urls"},
                                                key<Text>("draftId")),
      command<&DatabaseManager::list_draft_tabs>("list_draft_tabs_db", Runs::Task,
                                                 AsJson{"Failed to list draft tabs"}),
      command<&DatabaseManager::list_draft_urls>("list_draft_urls_db", Runs::Task,
                                                 AsJson{"Failed to list draft urls"}),
      command<&DatabaseManager::delete_draft>(
          "delete_draft_db", Runs::Task,
          AsText{"Failed to delete draft", "Draft deleted successfully"}, key<Text>("draftId")),

      // The older file store, each call under its lock.
      command<&StorageManager::list_tabs_projects>("list_tabs_projects", Runs::Task,
                                                   AsJson{"Failed to list tabs projects"}),
      command<&StorageManager::list_urls_projects>("list_urls_projects", Runs::Task,
                                                   AsJson{"Failed to list URLs projects"}),
      command<&StorageManager::delete_tabs_project>(
          "delete_tabs_project", Runs::Task,
          AsText{"Failed to delete project", "Project deleted successfully"},
          key<Text>("projectId")),
      command<&StorageManager::delete_urls_project>(
          "delete_urls_project", Runs::Task,
          AsText{"Failed to delete project", "Project deleted successfully"},
          key<Text>("projectId")),
      command<&StorageManager::list_draft_tabs_projects>(
          "list_draft_tabs_projects", Runs::Task, AsJson{"Failed to list draft tabs projects"}),
      command<&StorageManager::list_draft_urls_projects>(
          "list_draft_urls_projects", Runs::Task, AsJson{"Failed to list draft URLs projects"}),
      command<&StorageManager::get_draft_tabs_project>("get_draft_tabs_project", Runs::Task,
                                                       AsJson{"Failed to get draft project"},
                                                       key<Text>("draftId")),
      command<&StorageManager::get_draft_urls_project>("get_draft_urls_project", Runs::Task,
                                                       AsJson{"Failed to get draft project"},
                                                       key<Text>("draftId")),
      command<&StorageManager::delete_draft_tabs_project>(
          "delete_draft_tabs_project", Runs::Task,
          AsText{"Failed to delete draft", "Draft deleted successfully"}, key<Text>("draftId")),
      command<&StorageManager::delete_draft_urls_project>(
          "delete_draft_urls_project", Runs::Task,
          AsText{"Failed to delete draft", "Draft deleted successfully"}, key<Text>("draftId")),
      command<&migrate_file_storage_to_db>(
          "migrate_file_storage_to_db", Runs::Task,
          AsIs{"File storage data migrated to database successfully"}),
  };
}

}  // namespace tomeweave::commands
