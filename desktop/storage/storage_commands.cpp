#include "storage/storage_commands.h"

#include <utility>

namespace tomeweave::storage {

namespace {

// One store operation under the lock; the reply is built after the lock is released.
template <typename Operation>
CommandResult run(SharedStorage& storage, std::string_view failure_prefix, Operation&& operation) {
  auto outcome = storage.with_lock(std::forward<Operation>(operation));
  if (!outcome) return tl::unexpected("Failed to lock storage: " + outcome.error());
  if (!*outcome) return tl::unexpected(std::string(failure_prefix) + outcome->error().text());
  auto value = platform::json::try_to_value(**outcome);
  if (!value) return tl::unexpected(std::move(value.error()));
  return std::move(*value);
}

template <typename Operation>
CommandResult run_delete(SharedStorage& storage, std::string_view failure_prefix,
                         std::string_view success, Operation&& operation) {
  auto outcome = storage.with_lock(std::forward<Operation>(operation));
  if (!outcome) return tl::unexpected("Failed to lock storage: " + outcome.error());
  if (!*outcome) return tl::unexpected(std::string(failure_prefix) + outcome->error().text());
  return platform::json::Value(success);
}

}  // namespace

CommandResult list_tabs_projects(SharedStorage& storage) {
  return run(storage, "Failed to list tabs projects: ", [](const StorageManager& m) {
    return m.list_tabs_projects();
  });
}

CommandResult list_urls_projects(SharedStorage& storage) {
  return run(storage, "Failed to list URLs projects: ", [](const StorageManager& m) {
    return m.list_urls_projects();
  });
}

CommandResult delete_tabs_project(SharedStorage& storage, const std::string& project_id) {
  return run_delete(storage, "Failed to delete project: ", "Project deleted successfully",
                    [&](const StorageManager& m) { return m.delete_tabs_project(project_id); });
}

CommandResult delete_urls_project(SharedStorage& storage, const std::string& project_id) {
  return run_delete(storage, "Failed to delete project: ", "Project deleted successfully",
                    [&](const StorageManager& m) { return m.delete_urls_project(project_id); });
}

CommandResult list_draft_tabs_projects(SharedStorage& storage) {
  return run(storage, "Failed to list draft tabs projects: ", [](const StorageManager& m) {
    return m.list_draft_tabs_projects();
  });
}

CommandResult list_draft_urls_projects(SharedStorage& storage) {
  return run(storage, "Failed to list draft URLs projects: ", [](const StorageManager& m) {
    return m.list_draft_urls_projects();
  });
}

CommandResult get_draft_tabs_project(SharedStorage& storage, const std::string& draft_id) {
  return run(storage, "Failed to get draft project: ", [&](const StorageManager& m) {
    return m.get_draft_tabs_project(draft_id);
  });
}

CommandResult get_draft_urls_project(SharedStorage& storage, const std::string& draft_id) {
  return run(storage, "Failed to get draft project: ", [&](const StorageManager& m) {
    return m.get_draft_urls_project(draft_id);
  });
}

CommandResult delete_draft_tabs_project(SharedStorage& storage, const std::string& draft_id) {
  return run_delete(storage, "Failed to delete draft: ", "Draft deleted successfully",
                    [&](const StorageManager& m) { return m.delete_draft_tabs_project(draft_id); });
}

CommandResult delete_draft_urls_project(SharedStorage& storage, const std::string& draft_id) {
  return run_delete(storage, "Failed to delete draft: ", "Draft deleted successfully",
                    [&](const StorageManager& m) { return m.delete_draft_urls_project(draft_id); });
}

}  // namespace tomeweave::storage
