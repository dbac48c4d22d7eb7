#pragma once
// Command bodies over the older file store: the shared store (and for the import the database)
// plus the decoded arguments in, the JSON reply or the error text out.

#include <tl/expected.hpp>

#include <string>

#include "platform/dirs/dirs.h"
#include "platform/json/json.h"
#include "storage/storage.h"

namespace tomeweave::storage {

class DatabaseManager;

using CommandResult = tl::expected<platform::json::Value, std::string>;

CommandResult list_tabs_projects(SharedStorage& storage);
CommandResult list_urls_projects(SharedStorage& storage);
CommandResult delete_tabs_project(SharedStorage& storage, const std::string& project_id);
CommandResult delete_urls_project(SharedStorage& storage, const std::string& project_id);
CommandResult list_draft_tabs_projects(SharedStorage& storage);
CommandResult list_draft_urls_projects(SharedStorage& storage);
CommandResult get_draft_tabs_project(SharedStorage& storage, const std::string& draft_id);
CommandResult get_draft_urls_project(SharedStorage& storage, const std::string& draft_id);
CommandResult delete_draft_tabs_project(SharedStorage& storage, const std::string& draft_id);
CommandResult delete_draft_urls_project(SharedStorage& storage, const std::string& draft_id);

}  // namespace tomeweave::storage
