#pragma once
// Command bodies over the library, the history and the database drafts: the managed
// DatabaseManager and the decoded arguments in, the JSON reply or the error text out.

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "storage/database.h"

namespace tomeweave::storage {

using CommandResult = tl::expected<platform::json::Value, std::string>;

CommandResult get_ebooks_library(const DatabaseManager& db, std::optional<std::int64_t> limit);
CommandResult search_ebooks(const DatabaseManager& db, const std::string& query);
CommandResult update_ebook_favorite(const DatabaseManager& db, const std::string& ebook_id,
                                    bool is_favorite);
CommandResult update_ebook_notes(const DatabaseManager& db, const std::string& ebook_id,
                                 const std::optional<std::string>& notes);
CommandResult update_ebook_tags(const DatabaseManager& db, const std::string& ebook_id,
                                const std::vector<std::string>& tags);
CommandResult update_ebook_last_accessed(const DatabaseManager& db, const std::string& ebook_id);
CommandResult delete_ebook_from_library(const DatabaseManager& db, const std::string& ebook_id,
                                        bool delete_file);

CommandResult get_conversion_history(const DatabaseManager& db, std::optional<std::int64_t> limit);
CommandResult get_conversion_statistics(const DatabaseManager& db);

CommandResult get_draft_tabs_db(const DatabaseManager& db, const std::string& draft_id);
CommandResult get_draft_urls_db(const DatabaseManager& db, const std::string& draft_id);
CommandResult list_draft_tabs_db(const DatabaseManager& db);
CommandResult list_draft_urls_db(const DatabaseManager& db);
CommandResult delete_draft_db(const DatabaseManager& db, const std::string& draft_id);

}  // namespace tomeweave::storage
