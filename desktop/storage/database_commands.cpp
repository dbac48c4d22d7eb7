#include "storage/database_commands.h"

#include <fmt/format.h>

namespace tomeweave::storage {

namespace {

// Every failure reads "<what failed>: <the AppError text>".
template <typename T, typename Reply>
CommandResult reply(const AppResult<T>& result, std::string_view failure, Reply&& on_success) {
  if (!result) return tl::unexpected(fmt::format("{}: {}", failure, result.error().text()));
  if constexpr (std::is_void_v<T>) {
    return on_success();
  } else {
    return on_success(*result);
  }
}

template <typename T>
CommandResult as_json(const AppResult<T>& result, std::string_view failure) {
  return reply(result, failure, [](const T& value) { return platform::json::to_value(value); });
}

CommandResult as_text(const AppResult<void>& result, std::string_view failure,
                      std::string_view success) {
  return reply(result, failure, [&] { return platform::json::Value(success); });
}

}  // namespace

CommandResult get_ebooks_library(const DatabaseManager& db, std::optional<std::int64_t> limit) {
  return as_json(db.get_ebooks_library(limit), "Failed to get ebooks library");
}

CommandResult search_ebooks(const DatabaseManager& db, const std::string& query) {
  return as_json(db.search_ebooks(query), "Failed to search ebooks");
}

CommandResult update_ebook_favorite(const DatabaseManager& db, const std::string& ebook_id,
                                    bool is_favorite) {
  return as_text(db.update_ebook_favorite(ebook_id, is_favorite), "Failed to update favorite",
                 "Ebook favorite status updated successfully");
}

CommandResult update_ebook_notes(const DatabaseManager& db, const std::string& ebook_id,
                                 const std::optional<std::string>& notes) {
  return as_text(db.update_ebook_notes(ebook_id, notes), "Failed to update notes",
                 "Ebook notes updated successfully");
}

CommandResult update_ebook_tags(const DatabaseManager& db, const std::string& ebook_id,
                                const std::vector<std::string>& tags) {
  return as_text(db.update_ebook_tags(ebook_id, tags), "Failed to update tags",
                 "Ebook tags updated successfully");
}

CommandResult update_ebook_last_accessed(const DatabaseManager& db, const std::string& ebook_id) {
  return as_text(db.update_ebook_last_accessed(ebook_id), "Failed to update last accessed",
                 "Ebook last accessed updated successfully");
}

CommandResult delete_ebook_from_library(const DatabaseManager& db, const std::string& ebook_id,
                                        bool delete_file) {
  return as_text(db.delete_ebook_from_library(ebook_id, delete_file), "Failed to delete ebook",
                 "Ebook deleted from library successfully");
}

CommandResult get_conversion_history(const DatabaseManager& db, std::optional<std::int64_t> limit) {
  return as_json(db.get_conversion_history(limit), "Failed to get conversion history");
}

CommandResult get_conversion_statistics(const DatabaseManager& db) {
  return reply(db.get_conversion_statistics(), "Failed to get statistics",
               [](const ConversionStatistics& stats) {
                 return platform::json::Value(
                     platform::json::Array{stats.total, stats.success, stats.failed});
               });
}

CommandResult get_draft_tabs_db(const DatabaseManager& db, const std::string& draft_id) {
  return as_json(db.get_draft_tabs(draft_id), "Failed to get draft tabs");
}

CommandResult get_draft_urls_db(const DatabaseManager& db, const std::string& draft_id) {
  return as_json(db.get_draft_urls(draft_id), "Failed to get draft urls");
}

CommandResult list_draft_tabs_db(const DatabaseManager& db) {
  return as_json(db.list_draft_tabs(), "Failed to list draft tabs");
}

CommandResult list_draft_urls_db(const DatabaseManager& db) {
  return as_json(db.list_draft_urls(), "Failed to list draft urls");
}

CommandResult delete_draft_db(const DatabaseManager& db, const std::string& draft_id) {
  return as_text(db.delete_draft(draft_id), "Failed to delete draft", "Draft deleted successfully");
}

}  // namespace tomeweave::storage
