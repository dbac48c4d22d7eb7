#include "storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>

#include "tests/support/scratch_folder.h"

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace tomeweave::storage;

namespace {

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string draft_urls(std::string_view id, std::uint64_t created_at) {
  return fmt::format(R"({{"id":"{}","title":"T {}","created_at":{},"urls":["https://a"],)"
                     R"("source":"web"}})",
                     id, id, created_at);
}

std::string stored_tabs(std::string_view id, std::uint64_t created_at) {
  return fmt::format(
      R"({{"id":"{}","title":"T","created_at":{},"tabs":[{{"title":"t","url":"u","content":"c",)"
      R"("images":[]}}],"images_dir":"/tmp/img"}})",
      id, created_at);
}

class Store : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "temp_storage"; }
  StorageManager manager() const { return StorageManager(root()); }

  tomeweave::testing::ScratchFolder dir_{"tw-store-"};
};

}  // namespace

TEST(StoreRecords, DocumentRulesAndTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id":"a","tabs":[]})", "missing field `title` at line 1 column 20"},
      {R"(["a","t",0,[],"web"])", "ok"},
      {R"(["a","t",0])",
       "invalid length 3, expected struct DraftTabsProject with 5 elements at line 1 column 11"},
      {R"(["a","t",0,[],"web",1])", "trailing characters at line 1 column 21"},
      {R"({"id":"a","title":"t","created_at":-1,"tabs":[],"source":"s"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 37"},
      {R"({"id":"a","title":"t","created_at":1.5,"tabs":[],"source":"s"})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 38"},
      {R"({"id":"a","title":"t","created_at":1e3,"tabs":[],"source":"s"})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 38"},
      {R"({"id":"a","title":"t","created_at":0,"tabs":[],"source":null})",
       "invalid type: null, expected a string at line 1 column 60"},
      {R"({"id":"a","title":"t","created_at":0,"tabs":[],"source":"s"} {})",
       "trailing characters at line 1 column 62"},
      {"{\"source\":\"s\",\"tabs\":[],\"created_at\":0,\"title\":\"t\",\"id\":\"a\"}\n\n", "ok"},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<DraftTabsProject>(c.text);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.error) << c.text;
  }
  EXPECT_EQ(json::from_json<StoredUrlsProject>("null").error().to_string(),
            "invalid type: null, expected struct StoredUrlsProject at line 1 column 4");
  // A URL project carrying a draft's `source` key still reads.
  EXPECT_TRUE(json::from_json<StoredUrlsProject>(
      R"({"id":"a","title":"t","created_at":0,"urls":[],"source":"s"})"));
}

TEST(StoreRecords, WritesCompactlyInDeclarationOrder) {
  StoredUrlsProject p{"p1", "Title", 7, {"https://a.example/"}};
  std::string text = json::to_json(p);
  EXPECT_EQ(text, R"({"id":"p1","title":"Title","created_at":7,"urls":["https://a.example/"]})");
  EXPECT_EQ(*json::from_json<StoredUrlsProject>(text), p);

  StoredTabsProject t{"t", "T", 1, {}, fs::path(std::string("/tmp/\xff"))};
  EXPECT_EQ(json::try_to_json(t).error(), "path contains invalid UTF-8 characters");
}

TEST_F(Store, CreatesTheRootFromThePlatformFolders) {
  platform::dirs::FixedDirs dirs;
  dirs.application_support_dir = dir_.path() / "share";
  auto m = StorageManager::create(dirs);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->base_path(), dir_.path() / "share" / "Corvallo" / "temp_storage");
  EXPECT_TRUE(fs::is_directory(m->base_path()));

  platform::dirs::FixedDirs home_only;
  home_only.home_dir = dir_.path() / "home";
  EXPECT_EQ(resolve_storage_root(home_only).value(),
            dir_.path() / "home" / ".tomeweave" / "temp_storage");

  platform::dirs::FixedDirs cwd_only;
  cwd_only.current = dir_.path();
  EXPECT_EQ(resolve_storage_root(cwd_only).value(), dir_.path() / "temp_storage");

  platform::dirs::FixedDirs nothing;
  EXPECT_EQ(resolve_storage_root(nothing).error().text().rfind(
                "Internal Error: Cannot get current directory: ", 0),
            0u);

  if (geteuid() != 0) {
    fs::create_directories(dir_.path() / "locked");
    fs::permissions(dir_.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    platform::dirs::FixedDirs locked;
    locked.application_support_dir = dir_.path() / "locked";
    EXPECT_EQ(StorageManager::create(locked).error().text(),
              "Internal Error: Cannot create storage directory: Permission denied");
  }
}

TEST_F(Store, ListsGoodEntriesNewestFirstAndSkipsTheRest) {
  fs::path urls = root() / "drafts" / "urls";
  write_file(urls / "a" / "draft.json", draft_urls("a", 5));
  write_file(urls / "b" / "draft.json", draft_urls("b", 9));
  write_file(urls / "c" / "draft.json", draft_urls("c", 5));
  write_file(urls / "broken" / "draft.json", "{\"id\":");
  write_file(urls / "plain-file", draft_urls("x", 100));
  fs::create_directories(urls / "empty");
  fs::create_directories(urls / "dir-as-document" / "draft.json");
  write_file(urls / "not-utf8" / "draft.json", "{\"id\":\"\xff\"}");
  fs::create_directory_symlink(urls / "b", urls / "link");

  auto listed = manager().list_draft_urls_projects();
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> ids;
  for (const auto& d : *listed) ids.push_back(d.id);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "b");
  // Equal times keep the file system's order.
  std::vector<std::string> fives;
  for (fs::directory_iterator it(urls), end; it != end; ++it) {
    auto name = it->path().filename().string();
    if (name == "a" || name == "c") fives.push_back(name);
  }
  EXPECT_EQ(ids[1], fives[0]);
  EXPECT_EQ(ids[2], fives[1]);

  struct Case {
    const char* id;
    const char* error;
  } gets[] = {
      {"link", "Internal Error: Cannot read draft file: Too many levels of symbolic links"},
      {"broken",
       "Internal Error: Cannot parse draft file: EOF while parsing a value at line 1 column 6"},
      {"empty", "Not Found: Draft empty not found"},
      {"dir-as-document", "Internal Error: Cannot read draft file: Is a directory"},
      {"not-utf8", "Internal Error: Cannot read draft file: stream did not contain valid UTF-8"},
      {"missing", "Not Found: Draft missing not found"},
  };
  for (const auto& c : gets) {
    auto r = manager().get_draft_urls_project(c.id);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.error) << c.id;
  }
}

TEST_F(Store, AbsentFoldersListEmpty) {
  fs::create_directories(root());
  write_file(root() / "drafts", "not a folder");
  auto m = manager();
  EXPECT_TRUE(m.list_tabs_projects().value().empty());
  EXPECT_TRUE(m.list_urls_projects().value().empty());
  EXPECT_TRUE(m.list_draft_tabs_projects().value().empty());
  EXPECT_TRUE(m.list_draft_urls_projects().value().empty());
  EXPECT_EQ(m.get_tabs_project("p").error().text(), "Not Found: Project p not found");

  write_file(root() / "tabs", "not a folder");
  EXPECT_EQ(m.list_tabs_projects().error().text(),
            "Internal Error: Cannot read tabs directory: Not a directory");
}

TEST_F(Store, ListsDocumentIdsNotFolderNames) {
  write_file(root() / "tabs" / "p1" / "project.json", stored_tabs("p2", 1));
  auto listed = manager().list_tabs_projects().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "p2");
  EXPECT_EQ(listed[0].images_dir, fs::path("/tmp/img"));
  EXPECT_EQ(manager().get_tabs_project("p2").error().text(), "Not Found: Project p2 not found");
}

TEST_F(Store, IdsThatLeaveTheirFolderNameNothing) {
  // A sentinel beside the store and one inside a category folder's parent.
  write_file(dir_.path() / "x" / "project.json", stored_tabs("x", 1));
  write_file(root() / "tabs" / "keep" / "project.json", stored_tabs("keep", 1));
  write_file(root() / "project.json", stored_tabs("root", 1));
  write_file(root() / "drafts" / "draft.json", draft_urls("d", 1));
  auto m = manager();
  const std::string ids[] = {
      "", ".", "..", "../x", "a/b", "../../x", "/tmp", "keep/..", std::string("a\0b", 3)};
  for (const std::string& text : ids) {
    EXPECT_EQ(m.get_tabs_project(text).error().kind(),
              tomeweave::infrastructure::AppError::Kind::NotFound)
        << text;
    EXPECT_EQ(m.get_draft_urls_project(text).error().text(),
              "Not Found: Draft " + text + " not found");
    EXPECT_TRUE(m.delete_tabs_project(text)) << text;
    EXPECT_TRUE(m.delete_urls_project(text)) << text;
    EXPECT_TRUE(m.delete_draft_tabs_project(text)) << text;
    EXPECT_TRUE(m.delete_draft_urls_project(text)) << text;
  }
  EXPECT_TRUE(fs::exists(dir_.path() / "x" / "project.json"));
  EXPECT_TRUE(fs::exists(root() / "tabs" / "keep" / "project.json"));
  EXPECT_TRUE(fs::exists(root() / "project.json"));
  EXPECT_TRUE(fs::exists(root() / "drafts" / "draft.json"));
}

TEST_F(Store, DeletesFoldersAndLinksButNotPlainFiles) {
  fs::path tabs = root() / "drafts" / "tabs";
  write_file(tabs / "d" / "draft.json", "{}");
  write_file(tabs / "d" / "images" / "1.png", "png");
  write_file(dir_.path() / "outside" / "keep.txt", "keep");
  fs::create_directory_symlink(dir_.path() / "outside", tabs / "d" / "images" / "escape");
  fs::create_directory_symlink(dir_.path() / "outside", tabs / "link");
  write_file(tabs / "file", "plain");
  fs::create_directories(root() / "tabs" / "no-document");
  auto m = manager();

  EXPECT_TRUE(m.delete_draft_tabs_project("d"));
  EXPECT_FALSE(fs::exists(tabs / "d"));
  EXPECT_TRUE(m.delete_draft_tabs_project("d"));  // twice is fine
  EXPECT_TRUE(m.delete_draft_tabs_project("link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tabs / "link")));
  EXPECT_TRUE(fs::exists(dir_.path() / "outside" / "keep.txt"));
  EXPECT_EQ(m.delete_draft_tabs_project("file").error().text(),
            "Internal Error: Cannot delete draft: Not a directory");
  EXPECT_TRUE(fs::exists(tabs / "file"));
  EXPECT_TRUE(m.delete_tabs_project("no-document"));
  EXPECT_FALSE(fs::exists(root() / "tabs" / "no-document"));
}

TEST_F(Store, ADeleteNeverFollowsALinkedCategoryOutOfTheStore) {
  struct Case {
    const char* linked;  // the folder under the root that is a link to the outside
    std::function<tomeweave::infrastructure::AppResult<void>(const StorageManager&)> remove;
    const char* category;  // where the entry's folder stands under the link's target
    const char* text;
  } cases[] = {
      {"tabs", [](const StorageManager& m) { return m.delete_tabs_project("victim"); }, "",
       "Internal Error: Cannot delete project: Too many levels of symbolic links"},
      {"urls", [](const StorageManager& m) { return m.delete_urls_project("victim"); }, "",
       "Internal Error: Cannot delete project: Too many levels of symbolic links"},
      {"drafts/tabs", [](const StorageManager& m) { return m.delete_draft_tabs_project("victim"); },
       "", "Internal Error: Cannot delete draft: Too many levels of symbolic links"},
      {"drafts", [](const StorageManager& m) { return m.delete_draft_urls_project("victim"); },
       "urls", "Internal Error: Cannot delete draft: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linked);
    const tomeweave::testing::ScratchFolder dir("tw-store-");
    const fs::path root = dir.path() / "temp_storage";
    const fs::path outside = dir.path() / "outside";
    write_file(outside / c.category / "victim" / "project.json", "precious");
    write_file(outside / c.category / "victim" / "draft.json", "precious");
    fs::create_directories((root / c.linked).parent_path());
    fs::create_directory_symlink(outside, root / c.linked);
    auto deleted = c.remove(StorageManager(root));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text(), c.text);
    EXPECT_TRUE(fs::exists(outside / c.category / "victim" / "project.json"));
  }
}
