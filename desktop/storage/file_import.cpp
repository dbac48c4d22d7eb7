#include "storage/file_import.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/files/files.h"
#include "platform/log/log.h"
#include "storage/storage.h"

namespace tomeweave::storage {

namespace fs = std::filesystem;
using infrastructure::AppError;

namespace {

// The import's lines belong to the database's log.
constexpr std::string_view kLogTarget = "tomeweave::storage::database";

constexpr std::string_view kInsertDraft =
    "INSERT INTO drafts (id, title, draft_type, source, created_at, data) VALUES (?, ?, ?, ?, ?, "
    "?)";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

[[nodiscard]] AppResult<std::string> insert_draft(const DatabaseManager& db,
                                                  const std::string& title,
                                                  std::string_view draft_type,
                                                  const std::string& source, std::string data) {
  std::string id = platform::crypto::uuid_v4();
  auto inserted = db.pool().execute(
      kInsertDraft, {id, title, std::string(draft_type), source, now_seconds(), std::move(data)});
  if (!inserted)
    return tl::unexpected(
        AppError::internal(fmt::format("Database insert failed: {}", inserted.error().message)));
  return id;
}

// Why a draft could not be read, as the import's warnings say it.
std::string read_failure(const std::error_code& error) {
  if (error == platform::files::Errc::invalid_utf8) return error.message();
  // Opened but not readable (a folder, a failing disk), or not opened at all.
  const bool opened = error == std::errc::is_a_directory || error == std::errc::io_error;
  return opened ? "cannot read the file" : "cannot open the file";
}

struct Failures {
  std::vector<std::string> entries;  // "tabs/<folder>: <error>"
};

// One category folder; a folder that is absent is no error.
template <typename Draft, typename Store>
[[nodiscard]] AppResult<void> import_category(const DatabaseManager& db, const fs::path& root,
                                              std::string_view category, std::string_view kind,
                                              Store store, Failures& failures) {
  const fs::path folder = root / category;
  std::error_code ec;
  (void)fs::status(folder, ec);
  if (ec) return {};
  fs::directory_iterator it(folder, ec);
  if (ec)
    return tl::unexpected(
        AppError::internal(fmt::format("Cannot read drafts directory: {}", ec.message())));
  for (fs::directory_iterator end; it != end;) {
    std::string name = it->path().filename().string();
    // The same reading as the store's own: nothing outside it, no pipe held open.
    auto text = read_store_document(root, category, name, "draft.json");
    if (!text || *text) {
      tl::expected<Draft, std::string> draft = tl::unexpected(std::string());
      if (!text) {
        draft = tl::unexpected(read_failure(text.error()));
      } else if (auto parsed = platform::json::from_json<Draft>(**text)) {
        draft = std::move(*parsed);
      } else {
        draft = tl::unexpected(parsed.error().to_string());
      }
      if (!draft) {
        platform::log::warn(kLogTarget, "Skipped draft {}/{}: {}", kind, name, draft.error());
      } else if (auto stored = store(db, *draft); !stored) {
        platform::log::warn(kLogTarget, "Draft {}/{} was not imported: {}", kind, name,
                            stored.error().text());
        failures.entries.push_back(fmt::format("{}/{}: {}", kind, name, stored.error().message()));
      }
    }
    it.increment(ec);
    if (ec)
      return tl::unexpected(
          AppError::internal(fmt::format("Cannot read directory entry: {}", ec.message())));
  }
  return {};
}

}  // namespace

AppResult<std::string> store_draft_tabs(const DatabaseManager& db, const DraftTabsProject& draft) {
  auto id =
      insert_draft(db, draft.title, "tabs", draft.source, platform::json::to_json(draft.tabs));
  if (id)
    platform::log::info(kLogTarget, "Stored draft tabs project '{}' with ID: {}", draft.title, *id);
  return id;
}

AppResult<std::string> store_draft_urls(const DatabaseManager& db, const DraftUrlsProject& draft) {
  auto id =
      insert_draft(db, draft.title, "urls", draft.source, platform::json::to_json(draft.urls));
  if (id)
    platform::log::info(kLogTarget, "Stored draft urls project '{}' with ID: {}", draft.title, *id);
  return id;
}

AppResult<void> migrate_from_file_storage(const DatabaseManager& db, const fs::path& root) {
  Failures failures;
  if (auto tabs = import_category<DraftTabsProject>(db, root, "drafts/tabs", "tabs",
                                                    store_draft_tabs, failures);
      !tabs)
    return tabs;
  if (auto urls = import_category<DraftUrlsProject>(db, root, "drafts/urls", "urls",
                                                    store_draft_urls, failures);
      !urls)
    return urls;
  if (!failures.entries.empty()) {
    // Reporting success here would tell the user that drafts were kept that were not.
    std::string list;
    for (const auto& entry : failures.entries) list += (list.empty() ? "" : "; ") + entry;
    return tl::unexpected(AppError::internal(
        fmt::format("{} draft(s) could not be stored: {}", failures.entries.size(), list)));
  }
  platform::log::info(kLogTarget, "Data migration from file storage completed");
  return {};
}

}  // namespace tomeweave::storage
