#include "infrastructure/leftovers.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdlib>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace tomeweave::infrastructure::leftovers;

void touch(const fs::path& file) { std::ofstream(file) << "x"; }

TEST(Leftovers, OnlyOurNamesOfOurKindDirectlyInOurFoldersGo) {
  const tomeweave::testing::ScratchFolder s("tw-leftovers-");
  const fs::path work = s.path() / "tomeweave-work";
  const fs::path out = s.path() / "Downloads";
  const fs::path elsewhere = s.path() / "elsewhere";
  for (const auto& folder : {work, out, elsewhere}) fs::create_directories(folder);
  fs::create_directories(work / ".tmpAb12Cd" / "images");
  touch(work / ".tmpAb12Cd" / "images" / "1.png");
  touch(out / ".tomeweave-book.Xy34Zw");
  fs::create_directories(elsewhere / "inside");
  touch(elsewhere / "inside" / "keep.txt");

  struct Kept {
    const char* what;
    fs::path path;
  } kept[] = {
      {"name one letter too long", work / ".tmpAb12Cd9"},
      {"name with a character mkdtemp never draws", work / ".tmp-b12Cd"},
      {"a file with a folder's name", work / ".tmpFILE01"},
      {"a link with a folder's name", work / ".tmpLINK01"},
      {"a book's name further down", out / "sub" / ".tomeweave-book.Sub001"},
      {"a folder with a book's name", out / ".tomeweave-book.Folder"},
      {"a link with a book's name", out / ".tomeweave-book.LINK01"},
      {"the user's own hidden file", out / ".tomeweave-book"},
      {"a finished book", out / "Title.epub"},
      {"a working-folder name in the output folder", out / ".tmpQw12Er"},
      {"what a link pointed to", elsewhere / "inside" / "keep.txt"},
      {"a working folder its finished conversion kept", work / ".tmpKept01" / "chapter_1.html"},
  };
  fs::create_directories(work / ".tmpKept01");
  touch(work / ".tmpKept01" / "chapter_1.html");
  touch(work / ".tmpKept01" / platform::files::kKeptMarker);
  fs::create_directories(work / ".tmpAb12Cd9");
  fs::create_directories(work / ".tmp-b12Cd");
  touch(work / ".tmpFILE01");
  fs::create_directory_symlink(elsewhere / "inside", work / ".tmpLINK01");
  fs::create_directories(out / ".tomeweave-book.Folder");
  fs::create_symlink(elsewhere / "inside" / "keep.txt", out / ".tomeweave-book.LINK01");
  touch(out / ".tomeweave-book");
  touch(out / "Title.epub");
  fs::create_directories(out / ".tmpQw12Er");
  fs::create_directories(out / "sub");
  touch(out / "sub" / ".tomeweave-book.Sub001");

  Removed removed = remove_leftovers(work, out);
  EXPECT_EQ(removed.work_folders, 1u);
  EXPECT_EQ(removed.partial_books, 1u);
  EXPECT_FALSE(fs::exists(work / ".tmpAb12Cd"));
  EXPECT_FALSE(fs::exists(out / ".tomeweave-book.Xy34Zw"));
  for (const auto& k : kept) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(k.path))) << k.what;
  }
  // Missing folders are nothing to clean.
  removed = remove_leftovers(s.path() / "none", s.path() / "none either");
  EXPECT_EQ(removed.work_folders + removed.partial_books, 0u);
}

TEST(Leftovers, OnlyAnInstanceThatFindsNoOtherRunningMayClean) {
  const tomeweave::testing::ScratchFolder s("tw-leftovers-");
  auto first = InstanceLock::acquire(s.path());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->alone());
  first->share();
  // Once it has joined the others, a second one is not alone.
  auto second = InstanceLock::acquire(s.path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->alone());
  // The first ends; the second still runs, so a third must not clean either.
  first.reset();
  EXPECT_FALSE(InstanceLock::acquire(s.path())->alone());
  second.reset();
  EXPECT_TRUE(InstanceLock::acquire(s.path())->alone());
  EXPECT_FALSE(InstanceLock::acquire(s.path() / "missing"));
}

}  // namespace
