#include "storage/storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "platform/files/files.h"
#include "platform/unicode/unicode.h"

namespace tomeweave::storage {

namespace fs = std::filesystem;
using infrastructure::AppError;

namespace {

// One category of the store: where its entries live and how its failures read.
struct Category {
  std::string_view folder;  // relative to the root
  std::string_view document;
  std::string_view not_found;  // "Project {} not found"
  std::string_view read_failed;
  std::string_view parse_failed;
  std::string_view list_failed;
  std::string_view delete_failed;
};

constexpr Category kTabs{"tabs",
                         "project.json",
                         "Project {} not found",
                         "Cannot read project file: {}",
                         "Cannot parse project file: {}",
                         "Cannot read tabs directory: {}",
                         "Cannot delete project: {}"};
constexpr Category kUrls{"urls",
                         "project.json",
                         "Project {} not found",
                         "Cannot read project file: {}",
                         "Cannot parse project file: {}",
                         "Cannot read urls directory: {}",
                         "Cannot delete project: {}"};
constexpr Category kDraftTabs{"drafts/tabs",
                              "draft.json",
                              "Draft {} not found",
                              "Cannot read draft file: {}",
                              "Cannot parse draft file: {}",
                              "Cannot read drafts directory: {}",
                              "Cannot delete draft: {}"};
constexpr Category kDraftUrls{"drafts/urls",
                              "draft.json",
                              "Draft {} not found",
                              "Cannot read draft file: {}",
                              "Cannot parse draft file: {}",
                              "Cannot read drafts directory: {}",
                              "Cannot delete draft: {}"};

std::string fill(std::string_view pattern, std::string_view value) {
  return fmt::format(fmt::runtime(pattern), value);
}

// "Absent" means any failure to read the metadata, following symbolic links.
bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

template <typename Record>
[[nodiscard]] AppResult<Record> get_entry(const fs::path& base, const Category& c,
                                          std::string_view id) {
  if (!is_valid_entry_id(id)) return tl::unexpected(AppError::not_found(fill(c.not_found, id)));
  auto text = read_store_document(base, c.folder, id, c.document);
  if (!text) return tl::unexpected(AppError::internal(fill(c.read_failed, text.error().message())));
  if (!*text) return tl::unexpected(AppError::not_found(fill(c.not_found, id)));
  auto record = platform::json::from_json<Record>(**text);
  if (!record)
    return tl::unexpected(AppError::internal(fill(c.parse_failed, record.error().to_string())));
  return std::move(*record);
}

template <typename Record>
[[nodiscard]] AppResult<std::vector<Record>> list_entries(const fs::path& base, const Category& c) {
  fs::path folder = base / c.folder;
  if (!exists_following_links(folder)) return std::vector<Record>{};
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return tl::unexpected(AppError::internal(fill(c.list_failed, ec.message())));
  std::vector<Record> records;
  for (fs::directory_iterator end; it != end;) {
    fs::file_status type = it->symlink_status(ec);
    if (ec)
      return tl::unexpected(AppError::internal(fill("Cannot get file type: {}", ec.message())));
    if (fs::is_directory(type)) {
      std::string name = platform::files::display(it->path().filename());
      if (auto record = get_entry<Record>(base, c, name)) records.push_back(std::move(*record));
    }
    it.increment(ec);
    if (ec)
      return tl::unexpected(
          AppError::internal(fill("Cannot read directory entry: {}", ec.message())));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.created_at > b.created_at; });
  return records;
}

// Whether `folder` (a category folder) is reached from the root through real folders only and
// resolves to where it stands: a linked category would take a delete outside the store.
std::error_code category_inside_root(const fs::path& base, const Category& c) {
  std::error_code ec;
  fs::path folder = base;
  for (const auto& part : fs::path(c.folder)) {
    folder /= part;
    fs::file_status type = fs::symlink_status(folder, ec);
    if (ec) return ec;
    if (fs::is_symlink(type)) return std::error_code(ELOOP, std::generic_category());
    if (!fs::is_directory(type)) return std::error_code(ENOTDIR, std::generic_category());
  }
  const fs::path root = fs::canonical(base, ec);
  if (ec) return ec;
  const fs::path resolved = fs::canonical(folder, ec);
  if (ec) return ec;
  if (resolved != root / c.folder) return std::error_code(EXDEV, std::generic_category());
  return {};
}

[[nodiscard]] AppResult<void> delete_entry(const fs::path& base, const Category& c,
                                           std::string_view id) {
  if (!is_valid_entry_id(id)) return {};
  fs::path entry = base / c.folder / fs::path(std::string(id));
  if (!exists_following_links(entry)) return {};
  std::error_code ec = category_inside_root(base, c);
  if (ec) return tl::unexpected(AppError::internal(fill(c.delete_failed, ec.message())));
  fs::file_status type = fs::symlink_status(entry, ec);
  if (ec) return tl::unexpected(AppError::internal(fill(c.delete_failed, ec.message())));
  if (fs::is_symlink(type)) {
    // The link goes; what it points to stays.
    fs::remove(entry, ec);
  } else if (fs::is_directory(type)) {
    // Does not follow symbolic links inside the tree.
    fs::remove_all(entry, ec);
  } else {
    ec = std::error_code(ENOTDIR, std::generic_category());
  }
  if (ec) return tl::unexpected(AppError::internal(fill(c.delete_failed, ec.message())));
  return {};
}

}  // namespace

tl::expected<std::optional<std::string>, std::error_code> read_store_document(
    const fs::path& base, std::string_view category, std::string_view entry,
    std::string_view document) {
  const auto link = std::error_code(ELOOP, std::generic_category());
  fs::path at = base;
  const fs::path below =
      fs::path(std::string(category)) / std::string(entry) / std::string(document);
  for (auto part = below.begin(); part != below.end(); ++part) {
    at /= *part;
    std::error_code ec;
    const fs::file_status type = fs::symlink_status(at, ec);
    if (ec || type.type() == fs::file_type::not_found) return std::nullopt;
    const bool last = std::next(part) == below.end();
    if (fs::is_symlink(type)) {
      // A link that leads nowhere is nothing there, as for any reader; one that leads somewhere
      // is not followed.
      if (!exists_following_links(at)) return std::nullopt;
      return tl::unexpected(link);
    }
    // A file standing where a folder should be leaves the document absent.
    if (!last && !fs::is_directory(type)) return std::nullopt;
  }
  auto text = platform::files::read_regular_file(at);
  if (!text) return tl::unexpected(text.error());
  if (!platform::unicode::is_valid_utf8(*text)) {
    return tl::unexpected(platform::files::make_error_code(platform::files::Errc::invalid_utf8));
  }
  return std::optional<std::string>(std::move(*text));
}

bool is_valid_entry_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

AppResult<fs::path> resolve_storage_root(const platform::dirs::Dirs& dirs) {
  if (auto data = dirs.data_dir()) return *data / "temp_storage";
  if (auto home = dirs.home()) return *home / ".tomeweave" / "temp_storage";
  auto cwd = dirs.current_dir();
  if (!cwd)
    return tl::unexpected(AppError::internal("Cannot get current directory: " + cwd.error()));
  return *cwd / "temp_storage";
}

AppResult<StorageManager> StorageManager::create(const platform::dirs::Dirs& dirs) {
  auto root = resolve_storage_root(dirs);
  if (!root) return tl::unexpected(std::move(root.error()));
  std::error_code ec;
  (void)fs::status(*root, ec);
  if (ec) {
    ec.clear();
    fs::create_directories(*root, ec);
    if (ec)
      return tl::unexpected(AppError::internal("Cannot create storage directory: " + ec.message()));
  }
  return StorageManager(std::move(*root));
}

AppResult<StoredTabsProject> StorageManager::get_tabs_project(std::string_view id) const {
  return get_entry<StoredTabsProject>(base_path_, kTabs, id);
}
AppResult<StoredUrlsProject> StorageManager::get_urls_project(std::string_view id) const {
  return get_entry<StoredUrlsProject>(base_path_, kUrls, id);
}
AppResult<DraftTabsProject> StorageManager::get_draft_tabs_project(std::string_view id) const {
  return get_entry<DraftTabsProject>(base_path_, kDraftTabs, id);
}
AppResult<DraftUrlsProject> StorageManager::get_draft_urls_project(std::string_view id) const {
  return get_entry<DraftUrlsProject>(base_path_, kDraftUrls, id);
}

AppResult<std::vector<StoredTabsProject>> StorageManager::list_tabs_projects() const {
  return list_entries<StoredTabsProject>(base_path_, kTabs);
}
AppResult<std::vector<StoredUrlsProject>> StorageManager::list_urls_projects() const {
  return list_entries<StoredUrlsProject>(base_path_, kUrls);
}
AppResult<std::vector<DraftTabsProject>> StorageManager::list_draft_tabs_projects() const {
  return list_entries<DraftTabsProject>(base_path_, kDraftTabs);
}
AppResult<std::vector<DraftUrlsProject>> StorageManager::list_draft_urls_projects() const {
  return list_entries<DraftUrlsProject>(base_path_, kDraftUrls);
}

AppResult<void> StorageManager::delete_tabs_project(std::string_view id) const {
  return delete_entry(base_path_, kTabs, id);
}
AppResult<void> StorageManager::delete_urls_project(std::string_view id) const {
  return delete_entry(base_path_, kUrls, id);
}
AppResult<void> StorageManager::delete_draft_tabs_project(std::string_view id) const {
  return delete_entry(base_path_, kDraftTabs, id);
}
AppResult<void> StorageManager::delete_draft_urls_project(std::string_view id) const {
  return delete_entry(base_path_, kDraftUrls, id);
}

std::shared_ptr<SharedStorage> open_storage_or_exit(const platform::dirs::Dirs& dirs) {
  auto manager = StorageManager::create(dirs);
  if (!manager) {
    std::cerr << "Failed to initialize storage manager: " << manager.error().text() << '\n';
    std::exit(1);
  }
  return std::make_shared<SharedStorage>(std::move(*manager));
}

}  // namespace tomeweave::storage
