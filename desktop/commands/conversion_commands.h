/*
 * Declares eight entry points that turn tabs or URLs into a book, told apart by where their input
 * comes from: the request itself, a draft in the database, or a project or draft in the file
 * store. They share one reply type, so a caller has a single check to make and gets failures as a
 * plain string. Settings and configuration are passed in on each call and nothing is kept here
 * between calls.
 */
#pragma once
// The conversion commands: one call of the conversion library wrapped in the application's
// bookkeeping (history row, library row, usage event, reveal) and a ConvertResponse.

#include <memory>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "commands/requests.h"
#include "infrastructure/config.h"
#include "infrastructure/error.h"
#include "quirewright/config.h"

namespace tomeweave {

namespace infrastructure::settings {
// The type names here are only declared, which is enough for parameters taken by reference; code
// that calls their members must include the full headers.
class UserSettingsState;
struct UserSettings;
}  // namespace infrastructure::settings
namespace storage {
class DatabaseManager;
// Taken by non-const reference below, whereas the database is passed as const.
class SharedStorage;
}  // namespace storage
namespace auth {
class AuthManager;
}
}  // namespace tomeweave
namespace platform::shell {
// Revealer lives outside tomeweave, so that namespace is closed first. Declared inside it, the
// name would become tomeweave::platform::shell::Revealer, a different type.
class Revealer;
}  // namespace platform::shell
namespace tomeweave {

using CommandReply = tl::expected<ConvertResponse, std::string>;

// The library's configuration for one conversion: the stored output folder when it holds
// anything besides white space (used untrimmed), else the Downloads folder, else "download".
[[nodiscard]] AppResult<quirewright::ConverterConfig> get_converter_config(
    const infrastructure::config::AppConfig& config,
    const infrastructure::settings::UserSettings& snapshot);

// The auth pointer is passed by const reference, so the call alone adds no owner.
CommandReply convert_tabs_to_epub(const TabsRequest& request,
                                  const storage::DatabaseManager& database,
                                  const std::shared_ptr<auth::AuthManager>& auth,
                                  const infrastructure::settings::UserSettingsState& settings,
                                  const infrastructure::config::AppConfig& config,
                                  const std::shared_ptr<platform::shell::Revealer>& revealer);

// The only command here that also takes the application handle, placed before the database, so its
// argument list differs from the tabs version by more than the request type.
CommandReply convert_urls_to_epub(const UrlsRequest& request, const std::shared_ptr<AppHandle>& app,
                                  const storage::DatabaseManager& database,
                                  const std::shared_ptr<auth::AuthManager>& auth,
                                  const infrastructure::settings::UserSettingsState& settings,
                                  const infrastructure::config::AppConfig& config,
                                  const std::shared_ptr<platform::shell::Revealer>& revealer);

// The input is found by id in the database, and no auth is passed.
CommandReply convert_draft_tabs_db(const std::string& draft_id,
                                   const storage::DatabaseManager& database,
                                   const infrastructure::settings::UserSettingsState& settings,
                                   const infrastructure::config::AppConfig& config,
                                   const std::shared_ptr<platform::shell::Revealer>& revealer);
// Its parameter types equal those of the tabs version, so the compiler cannot catch a call to the
// wrong one.
CommandReply convert_draft_urls_db(const std::string& draft_id,
                                   const storage::DatabaseManager& database,
                                   const infrastructure::settings::UserSettingsState& settings,
                                   const infrastructure::config::AppConfig& config,
                                   const std::shared_ptr<platform::shell::Revealer>& revealer);
// The file-store commands receive no DatabaseManager, only the shared store.
CommandReply convert_stored_tabs_project(
    const std::string& project_id, storage::SharedStorage& storage,
    const infrastructure::settings::UserSettingsState& settings,
    const infrastructure::config::AppConfig& config,
    const std::shared_ptr<platform::shell::Revealer>& revealer);
CommandReply convert_stored_urls_project(
    const std::string& project_id, storage::SharedStorage& storage,
    const infrastructure::settings::UserSettingsState& settings,
    const infrastructure::config::AppConfig& config,
    const std::shared_ptr<platform::shell::Revealer>& revealer);
// Here draft_id belongs to the store passed in, not to the database drafts.
CommandReply convert_draft_tabs_project(const std::string& draft_id,
                                        storage::SharedStorage& storage,
                                        const infrastructure::settings::UserSettingsState& settings,
                                        const infrastructure::config::AppConfig& config,
                                        const std::shared_ptr<platform::shell::Revealer>& revealer);
CommandReply convert_draft_urls_project(const std::string& draft_id,
                                        storage::SharedStorage& storage,
                                        const infrastructure::settings::UserSettingsState& settings,
                                        const infrastructure::config::AppConfig& config,
                                        const std::shared_ptr<platform::shell::Revealer>& revealer);

}  // namespace tomeweave
