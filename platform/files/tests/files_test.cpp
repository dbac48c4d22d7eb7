/*
 * Exercises platform::files against the real file system: whole-file and atomic writes, publishing
 * without replacing, temporary and private folders, locks, reading and UTF-8 repair. Tests that
 * touch the disk work inside a ScratchFolder, prepare it with the standard library, write_file or
 * plain system calls, then check contents, mode bits and the sorted list of names left behind.
 * That list is what catches forgotten temporary files. FileSizeLimit and Umask change state of the
 * whole process and put it back in their destructors, so these tests must not share a process with
 * others running at the same time.
 */
#include "platform/files/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace {

namespace files = platform::files;
namespace fs = std::filesystem;

// A scratch folder per test, made with the standard library so the module does not test itself.

mode_t mode_of(const fs::path& p) {
  // Zeroed first, because a failed EXPECT does not stop the function: after a failing lstat the
  // result is mode 0 instead of stack garbage.
  struct stat info {};
  // lstat does not follow links, so a link put where a file or folder should be is not mistaken
  // for its target.
  EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
  // 07777 keeps the set-id and sticky bits beside the nine permission bits, so a stray one makes a
  // comparison with 0600 or 0700 fail.
  return info.st_mode & 07777;
}

// A file that cannot be read gives a text no test writes, so the comparison fails with a readable
// message instead of dereferencing an empty result.
std::string contents(const fs::path& p) { return files::read_file(p).value_or("<unreadable>"); }

// Names that start with a dot are listed too, which is how a leftover temporary file shows up.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  // The iterator's order is unspecified; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Writes past `bytes` fail with EFBIG instead of killing the process.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, because the default action of SIGXFSZ ends the
  // process. With it ignored, the write returns an error instead.
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // The hard limit is kept as it was: an ordinary process may raise its soft limit again up to
    // the hard one, but could not undo a lowered hard limit.
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  // Undone in reverse order, so the signal is still ignored for as long as the low limit holds.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = nullptr;
};

// Sets the process's file mode mask for a scope. umask returns the mask it replaces, and that
// value is what the destructor puts back.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Each case runs in a folder of its own. Without a mode the result is 0666 less the mask: 022
// gives 0644 and 002 gives 0664. With a mode the mask must not matter: 0644 under mask 077 stays
// 0644, although plain creation would give 0600.
TEST(WriteAtomically, ReplacesTheWholeFileWithTheModeAskedFor) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file yet
    std::string after;
    std::optional<mode_t> mode;
    mode_t umask;
    mode_t expected_mode;
  };
  const std::vector<Case> cases = {
      {"new file, the mask applies", nullptr, "{}", std::nullopt, 022, 0644},
      {"longer old contents leave no tail", "a much longer old text", "new", std::nullopt, 022,
       0644},
      {"exact mode despite a wide mask", "old", "secret", 0600, 077, 0600},
      {"exact mode wider than the mask", nullptr, "shared", 0644, 077, 0644},
      {"empty contents", "old", "", std::nullopt, 002, 0664},
  };
  for (const Case& c : cases) {
    const tomeweave::testing::ScratchFolder scratch("tw-files-");
    const fs::path target = scratch.path() / "settings.json";
    if (c.before) {
      ASSERT_TRUE(files::write_file(target, std::string_view(c.before))) << c.name;
    }
    // Set after the old file is written, so the mask under test covers just the atomic write. It
    // is declared after the scratch folder and therefore restored before that folder is removed.
    Umask mask(c.umask);
    ASSERT_TRUE(files::write_atomically(target, c.after, c.mode)) << c.name;
    EXPECT_EQ(contents(target), c.after) << c.name;
    EXPECT_EQ(mode_of(target), c.expected_mode) << c.name;
    // The pending file lives in the same folder as the target, so a second name here would be one
    // that was not moved or removed.
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"settings.json"}) << c.name;
  }
}

TEST(WriteAtomically, AFailureLeavesTheOldFileAndNoTemporaryFile) {
  const tomeweave::testing::ScratchFolder scratch("tw-files-");
  // A rename cannot put a file over a folder that holds something.
  const fs::path folder_target = scratch.path() / "config.toml";
  fs::create_directories(folder_target / "inside");
  auto over_folder = files::write_atomically(folder_target, "new");
  ASSERT_FALSE(over_folder);
  EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
  EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"config.toml"});

  // The temporary file is made in the target's folder, so a missing folder already fails when that
  // file is created, and no folder is made on the way.
  auto no_folder = files::write_atomically(scratch.path() / "missing" / "x", "new");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), std::errc::no_such_file_or_directory);

  // A write that stops half-way (the file-size limit here, a full disk in life).
  const fs::path kept = scratch.path() / "kept.json";
  ASSERT_TRUE(files::write_file(kept, std::string_view("old")));
  {
    // The text is 34 bytes long, so the write can store 8 bytes at most before it fails with
    // EFBIG. The inner block lifts the limit before the checks below, also when an ASSERT returns
    // early.
    FileSizeLimit limit(8);
    auto cut_short = files::write_atomically(kept, "new contents longer than the limit");
    ASSERT_FALSE(cut_short);
    EXPECT_EQ(cut_short.error(), std::errc::file_too_large);
  }
  EXPECT_EQ(contents(kept), "old");
  EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"config.toml", "kept.json"}));

  if (::geteuid() != 0) {  // root writes in read-only folders
    // Mode 0500 still allows looking names up and listing them but not adding one, so the
    // temporary file cannot be created. The old file's own permissions play no part, since it is
    // never opened for writing.
    fs::permissions(scratch.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto read_only = files::write_atomically(kept, "new");
    // Restored before the first ASSERT: a failing one returns at once, and a folder left read-only
    // could not be emptied by its clean-up.
    fs::permissions(scratch.path(), fs::perms::owner_all);
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error(), std::errc::permission_denied);
    EXPECT_EQ(contents(kept), "old");
  }
}

TEST(CopyAtomically, TakesContentsAndPermissionBits) {
  const tomeweave::testing::ScratchFolder scratch("tw-files-");
  const fs::path source = scratch.path() / "source";
  const fs::path target = scratch.path() / "target";
  ASSERT_TRUE(files::write_file(source, std::string_view("[storage]\n")));
  // 0600 differs from the 0644 that the usual mask 022 would give, so the mode check below can
  // tell copied bits from default ones.
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(files::write_file(target, std::string_view("old and longer")));
  ASSERT_TRUE(files::copy_atomically(source, target));
  EXPECT_EQ(contents(target), "[storage]\n");
  EXPECT_EQ(mode_of(target), 0600u);
  // A source that cannot be read must fail before the target is touched; the contents from the
  // earlier copy have to survive.
  EXPECT_FALSE(files::copy_atomically(scratch.path() / "none", target));
  EXPECT_EQ(contents(target), "[storage]\n");
}

TEST(Publish, NeverReplacesAnExistingName) {
  const tomeweave::testing::ScratchFolder scratch("tw-files-");
  const fs::path taken = scratch.path() / "Book.epub";
  const fs::path free = scratch.path() / "Book (2).epub";
  ASSERT_TRUE(files::write_file(taken, std::string_view("the user's book")));

  auto pending = files::PendingFile::create(scratch.path(), ".tomeweave-book.");
  ASSERT_TRUE(pending);
  // The prefix is used as given and followed by six random characters, with nothing added between
  // or after them.
  EXPECT_EQ(pending->file().filename().string().size(), std::string(".tomeweave-book.").size() + 6);
  EXPECT_EQ(mode_of(pending->file()), 0600u);
  ASSERT_TRUE(pending->write(std::string_view("PK new book")));

  // The same pending object is used twice on purpose: the refusal must neither consume nor delete
  // its file, so that the second publish can succeed under a free name.
  auto refused = pending->publish(taken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::file_exists);
  EXPECT_EQ(contents(taken), "the user's book");
  EXPECT_TRUE(fs::exists(pending->file())) << "a refused file stays pending for another name";

  ASSERT_TRUE(pending->publish(free));
  EXPECT_EQ(contents(free), "PK new book");
  EXPECT_EQ(contents(taken), "the user's book");
  // The pending name is gone as well, so publishing moved the file instead of leaving a second
  // link to it.
  EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"Book (2).epub", "Book.epub"}));

  // A link with the wanted name is a taken name too, and its target is left alone.
  const fs::path link = scratch.path() / "Linked.epub";
  fs::create_symlink(taken, link);
  const fs::path loose = scratch.path() / "loose";
  ASSERT_TRUE(files::write_file(loose, std::string_view("x")));
  // Renaming plainly would replace the link itself, and writing through it would change the user's
  // book. The checks below rule out both.
  auto onto_link = files::move_without_replacing(loose, link);
  ASSERT_FALSE(onto_link);
  EXPECT_EQ(onto_link.error(), std::errc::file_exists);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(contents(taken), "the user's book");
}

TEST(Publish, WhatIsNotPublishedIsRemoved) {
  const tomeweave::testing::ScratchFolder scratch("tw-files-");
  {
    // Neither replace nor publish is called, so the end of this block leaves the removal to the
    // destructor.
    auto pending = files::PendingFile::create(scratch.path(), ".part.");
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->write(std::string_view("half")));
  }
  EXPECT_TRUE(names_in(scratch.path()).empty());
}

TEST(TempFolder, PrivateToTheUserAndGoneUnlessKept) {
  const tomeweave::testing::ScratchFolder scratch("tw-files-");
  // With an empty mask nothing is taken away from the requested bits, so the 0700 found below has
  // to come from create itself.
  Umask open_mask(0);
  fs::path removed;
  fs::path kept;
  {
    auto first = files::TempFolder::create(scratch.path());
    auto second = files::TempFolder::create(scratch.path());
    ASSERT_TRUE(first && second);
    // The paths are copied out because both owners are gone by the time the folders are looked at
    // again.
    removed = first->path();
    kept = second->path();
    EXPECT_NE(removed, kept);
    // rfind with position 0 can match at the very start alone, so this asks whether the name
    // begins with ".tmp".
    EXPECT_EQ(removed.filename().string().rfind(".tmp", 0), 0u);
    // Four characters of ".tmp" plus six random ones.
    EXPECT_EQ(removed.filename().string().size(), 10u);
    EXPECT_EQ(mode_of(removed), 0700u);
    // A file inside makes the removal prove itself on a folder that is not empty.
    ASSERT_TRUE(files::write_file(removed / "chapter.xhtml", std::string_view("x")));
    second->keep();
  }
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_TRUE(fs::is_directory(kept));
  EXPECT_TRUE(fs::is_regular_file(kept / files::kKeptMarker));
  EXPECT_FALSE(files::TempFolder::create(scratch.path() / "missing"));
}

TEST(PrivateFolder, UsesOnlyAFolderOfOursThatNobodyElseMayEnter) {
  struct Case {
    const char* name;
    // Puts something, or nothing, at `own` before the call; `elsewhere` is a second name for a
    // link to point at. The lambdas capture nothing, which is what lets them convert to this plain
    // function pointer.
    void (*prepare)(const fs::path& own, const fs::path& elsewhere);
    bool reused;
  };
  const std::vector<Case> cases = {
      {"missing: made", [](const fs::path&, const fs::path&) {}, true},
      {"ours and closed: reused",
       [](const fs::path& own, const fs::path&) {
         fs::create_directory(own);
         fs::permissions(own, fs::perms::owner_all);
       },
       true},
      {"open to others: left alone",
       [](const fs::path& own, const fs::path&) {
         fs::create_directory(own);
         // This gives 0701: a single search bit for others is enough for the folder to be refused.
         fs::permissions(own, fs::perms::owner_all | fs::perms::others_exec);
       },
       false},
      {"a link to a closed folder: left alone",
       [](const fs::path& own, const fs::path& elsewhere) {
         fs::create_directory(elsewhere);
         fs::permissions(elsewhere, fs::perms::owner_all);
         // The folder behind the link would pass on its own, being closed and ours, so a refusal
         // here can come from the link alone.
         fs::create_directory_symlink(elsewhere, own);
       },
       false},
      {"a file: left alone",
       [](const fs::path& own, const fs::path&) {
         ASSERT_TRUE(files::write_file(own, std::string_view("x")));
       },
       false},
  };
  for (const Case& c : cases) {
    const tomeweave::testing::ScratchFolder scratch("tw-files-");
    Umask open_mask(0);
    const fs::path own = scratch.path() / "tomeweave-1000";
    const fs::path elsewhere = scratch.path() / "elsewhere";
    c.prepare(own, elsewhere);
    // symlink_status describes the link and not its target, so a link swapped for a real folder
    // would be noticed in the comparison after the call.
    const auto before = fs::symlink_status(own).type();
    const auto names_before = names_in(scratch.path());
    auto folder = files::private_folder(scratch.path(), "tomeweave-1000");
    if (!c.reused) {
      ASSERT_FALSE(folder) << c.name << ": " << *folder;
      EXPECT_EQ(folder.error(), files::Errc::not_private) << c.name;
      EXPECT_EQ(fs::symlink_status(own).type(), before) << c.name;
      // Nothing else is made in its place.
      EXPECT_EQ(names_in(scratch.path()), names_before) << c.name;
      continue;
    }
    ASSERT_TRUE(folder) << c.name << ": " << folder.error().message();
    EXPECT_EQ(*folder, own) << c.name;
    EXPECT_EQ(mode_of(*folder), 0700u) << c.name;
    // The status is taken without following links, so a link to a folder would fail here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*folder))) << c.name;
  }
}

TEST(CreateFolder, NewAndPrivateOrRefused) {
  const tomeweave::testing::ScratchFolder scratch("tw-files-");
  Umask open_mask(0);
  const fs::path folder = scratch.path() / "Title_20260101";
  ASSERT_TRUE(files::create_folder(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
  // A folder that already exists is an error even when it is ours and private, unlike with
  // private_folder. A caller can thus rely on success meaning a fresh folder.
  auto again = files::create_folder(folder);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
}

TEST(ReadRegularFile, RefusesWhatIsNoRegularFileOrTooLarge) {
  const tomeweave::testing::ScratchFolder scratch("tw-files-");
  const fs::path book = scratch.path() / "book.epub";
  ASSERT_TRUE(files::write_file(book, std::string_view("0123456789")));
  // The limit is inclusive: ten bytes pass with a limit of 10 and are refused with 9.
  EXPECT_EQ(*files::read_regular_file(book, 10), "0123456789");
  EXPECT_EQ(files::read_regular_file(book, 9).error(), files::Errc::too_large);
  EXPECT_EQ(files::read_regular_file(scratch.path()).error(), std::errc::is_a_directory);
  // A pipe with no writer would block an ordinary open forever.
  const fs::path pipe = scratch.path() / "pipe.epub";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto from_pipe = files::read_regular_file(pipe);
  ASSERT_FALSE(from_pipe);
  EXPECT_EQ(from_pipe.error(), files::Errc::not_regular_file);
  EXPECT_EQ(from_pipe.error().message(), "not a regular file");
  EXPECT_EQ(files::read_file(scratch.path() / "none").error(),
            std::errc::no_such_file_or_directory);
}

TEST(ReadUtf8, RefusesTextThatIsNotUtf8) {
  const tomeweave::testing::ScratchFolder scratch("tw-files-");
  const fs::path text = scratch.path() / "settings.json";
  ASSERT_TRUE(files::write_file(text, std::string_view("{\"t\": \"caf\xC3\xA9\"}")));
  EXPECT_EQ(*files::read_utf8(text), "{\"t\": \"caf\xC3\xA9\"}");
  // 0xC3 announces a two-byte character, but the quote after it (0x22) lies outside the
  // continuation range 0x80 to 0xBF, so the sequence is cut short.
  ASSERT_TRUE(files::write_file(text, std::string_view("{\"t\": \"caf\xC3\"}")));
  auto cut = files::read_utf8(text);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), files::Errc::invalid_utf8);
  EXPECT_EQ(cut.error().message(), "stream did not contain valid UTF-8");
}

TEST(Reader, ReadsTheWholeFileInPieces) {
  const tomeweave::testing::ScratchFolder scratch("tw-files-");
  const fs::path pdf = scratch.path() / "paper.pdf";
  const std::string bytes = "%PDF-1.7 and a body of some length";
  ASSERT_TRUE(files::write_file(pdf, bytes));
  auto reader = files::Reader::open(pdf);
  ASSERT_TRUE(reader);
  std::string back;
  // Smaller than the file and no divisor of its 34 bytes: with full reads there are six pieces of
  // 5 and a last one of 4. Appending the whole buffer instead of the returned count would
  // therefore show up as a wrong tail.
  char buffer[5];
  for (;;) {
    auto n = reader->read(buffer, sizeof buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    back.append(buffer, *n);
  }
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(reader->size(), bytes.size());
  EXPECT_EQ(files::Reader::open(scratch.path() / "none").error(),
            std::errc::no_such_file_or_directory);
  // Opening a pipe with no writer would wait for one forever.
  const fs::path pipe = scratch.path() / "pipe.pdf";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(files::Reader::open(pipe).error(), files::Errc::not_regular_file);
  // A device opens without waiting but this one never reports an end, so a reader that accepted it
  // would have no last piece.
  EXPECT_EQ(files::Reader::open("/dev/zero").error(), files::Errc::not_regular_file);
  EXPECT_EQ(files::Reader::open(scratch.path()).error(), std::errc::is_a_directory);
}

TEST(LockFile, OneExclusiveHolderOrManySharedOnesUntilTheyLetGo) {
  const tomeweave::testing::ScratchFolder scratch("tw-files-");
  const fs::path file = scratch.path() / "instance.lock";
  // Opened first and outside the block so that it outlives the other holder. Both locks belong to
  // this one process, so they must conflict per opening of the file; a lock counted per process
  // would let both through.
  auto later = files::LockFile::open(file);
  ASSERT_TRUE(later);
  {
    auto first = files::LockFile::open(file);
    ASSERT_TRUE(first);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_TRUE(first->try_exclusive());
    EXPECT_FALSE(later->try_exclusive());
    EXPECT_FALSE(later->try_shared());
    first->share();
    EXPECT_TRUE(later->try_shared());
    // Each side now has a shared hold, and the other one's is enough to keep this side from going
    // back to exclusive.
    EXPECT_FALSE(first->try_exclusive());
  }
  // The first holder is gone; the later one may now have it whole.
  EXPECT_TRUE(later->try_exclusive());

  const fs::path link = scratch.path() / "linked.lock";
  fs::create_symlink(file, link);
  EXPECT_EQ(files::LockFile::open(link).error(), std::errc::too_many_symbolic_link_levels);
}

TEST(WriteFile, EmptiesAnExistingFileAndReadsBackAsBytes) {
  const tomeweave::testing::ScratchFolder scratch("tw-files-");
  const fs::path image = scratch.path() / "url_1_img_1.png";
  ASSERT_TRUE(files::write_file(image, std::string_view("a longer first version")));
  // The zero byte and 0xFF show that the bytes are stored as they are, neither ended at a NUL nor
  // treated as text. Six bytes over a longer first version also show that the file was emptied.
  const std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', 0x00, 0xFF};
  ASSERT_TRUE(files::write_file(image, bytes));
  EXPECT_EQ(*files::read_bytes(image), bytes);
  EXPECT_EQ(files::write_file(scratch.path() / "no" / "x", bytes).error(),
            std::errc::no_such_file_or_directory);
}

// A sequence counts as one fault for as long as it could still become a character. E2 82 is a
// proper start of a three-byte form, so it yields one replacement. In ED A0 80 the A0 may not
// follow ED, so ED ends there, and A0 and 80 are each a fault of their own: three replacements.
TEST(LossyUtf8, EachMaximalInvalidSequenceBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    // std::string and not a C string, since one case holds a NUL in the middle and has to carry
    // its length.
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"ASCII and valid multi-byte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a byte that never starts a character", "caf\xFF", "caf" + r},
      {"a lone continuation byte", "a\x80z", "a" + r + "z"},
      {"two-byte sequence cut at the end", "a\xC3", "a" + r},
      {"three-byte sequence cut at the end", "a\xE2\x82", "a" + r},
      {"four-byte sequence cut at the end", "a\xF0\x9F\x98", "a" + r},
      {"cut sequence before ASCII", "\xE2\x82z", r + "z"},
      {"cut sequence before another start", "\xE2\x82\xC3\xA9", r + "\xC3\xA9"},
      {"overlong two-byte", "\xC0\x80", r + r},
      {"overlong three-byte", "\xE0\x80\x80", r + r + r},
      {"overlong four-byte", "\xF0\x80\x80\x80", r + r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"five-byte form", "\xF8\x88\x80\x80\x80", r + r + r + r + r},
      {"embedded NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"valid runs around several faults",
       "abc\xFF\xFE"
       "def\xC3\xA9\x80gh",
       "abc" + r + r + "def\xC3\xA9" + r + "gh"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(files::lossy_utf8(c.in), c.out) << c.name;
    // Callers skip the repair for text that is valid: the two must agree.
    EXPECT_EQ(files::valid_utf8(c.in), c.in == c.out) << c.name;
  }
  // The slashes and the valid part of the name stay; the path is not looked up, so it need not
  // exist.
  EXPECT_EQ(files::display(fs::path("/tmp/caf\xFF/x")), "/tmp/caf" + r + "/x");
}

TEST(Inspect, ReportsLinksWithoutFollowingThem) {
  const tomeweave::testing::ScratchFolder scratch("tw-files-");
  const fs::path file = scratch.path() / ".tomeweave-book.Abc123";
  const fs::path link = scratch.path() / ".tomeweave-book.LINK01";
  ASSERT_TRUE(files::write_file(file, std::string_view("PK")));
  fs::create_symlink(file, link);
  EXPECT_EQ(files::inspect(file).kind, files::Kind::file);
  EXPECT_TRUE(files::inspect(file).ours);
  EXPECT_EQ(files::inspect(link).kind, files::Kind::link);
  EXPECT_EQ(files::inspect(scratch.path()).kind, files::Kind::folder);
  EXPECT_EQ(files::inspect(scratch.path() / "none").kind, files::Kind::missing);
  // Removing the link must leave the file it points at, which the next check confirms.
  ASSERT_TRUE(files::remove_file(link));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(files::remove_file(scratch.path()));
}

}  // namespace
