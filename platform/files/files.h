#pragma once
// Files as the program reads and writes them. Everything above this layer goes through here, so
// interrupted and short writes, flushing before a rename, and never replacing what must not be
// replaced are handled once. Errors are the system's codes (plus the two below), so each caller
// keeps its own wording around `error.message()`.
//
//   if (auto written = files::write_atomically(settings, text, 0600); !written)
//     log(written.error().message());

#include <sys/types.h>

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::files {

using std::filesystem::path;

template <typename T>
using Result = tl::expected<T, std::error_code>;

// Failures that are no system call's.
enum class Errc {
  not_regular_file = 1,
  too_large,
  invalid_utf8,
  not_private,
};
const std::error_category& category();
std::error_code make_error_code(Errc error);

}  // namespace platform::files

template <>
struct std::is_error_code_enum<platform::files::Errc> : std::true_type {};

namespace platform::files {

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// ---- reading ----

// The whole file.
[[nodiscard]] Result<std::string> read_file(const path& file);
[[nodiscard]] Result<std::vector<std::uint8_t>> read_bytes(const path& file);
// The whole file when it is UTF-8 text (Errc::invalid_utf8 otherwise).
[[nodiscard]] Result<std::string> read_utf8(const path& file);
// The whole file when it is a regular file of at most `max_bytes`: a pipe or device is refused
// (Errc::not_regular_file, or EISDIR for a folder) without waiting on it, and a file that grows
// past the limit while it is read gives Errc::too_large.
[[nodiscard]] Result<std::string> read_regular_file(const path& file,
                                                    std::uint64_t max_bytes = kNoLimit);

// A regular file read from start to end in pieces, closed when the object goes away. Like
// read_regular_file, opening refuses a pipe or device (Errc::not_regular_file, EISDIR for a
// folder) without waiting on it; what is read is the file that was checked, whatever the name
// points at later.
class Reader {
 public:
  [[nodiscard]] static Result<Reader> open(const path& file);

  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // Up to `capacity` bytes into `buffer`; 0 at the end of the file.
  [[nodiscard]] Result<std::size_t> read(char* buffer, std::size_t capacity);
  // The file's length when it was opened.
  std::uint64_t size() const { return size_; }
  // The open descriptor, which the caller now closes; the reader is left empty.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  Reader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// ---- writing in place ----

// A file open for writing from its start, closed when the object goes away.
class File {
 public:
  // Creates `file`, or empties it; a new file gets `mode` less the process's mask.
  [[nodiscard]] static Result<File> create(const path& file, mode_t mode = 0666);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // All of `bytes`, however many calls the system needs.
  [[nodiscard]] Result<void> write(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Result<void> write(std::string_view text);
  // Closing reports what the file system could not store (a full disk over NFS, for one).
  [[nodiscard]] Result<void> close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates or empties `file` and writes all of `bytes` into it.
[[nodiscard]] Result<void> write_file(const path& file, std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<void> write_file(const path& file, std::string_view text);

// ---- writing beside the target, then moving into place ----

// A new file in the target's folder that becomes the target only when complete: a crash or a full
// disk leaves the old target as it was, and whatever was not moved into place is removed.
class PendingFile {
 public:
  // "<folder>/<prefix>" plus six random letters and digits, empty, mode 0600 until set_mode.
  [[nodiscard]] static Result<PendingFile> create(const path& folder, std::string_view prefix);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  const path& file() const { return path_; }

  [[nodiscard]] Result<void> write(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Result<void> write(std::string_view text);
  // Exact permission bits, the mask notwithstanding.
  [[nodiscard]] Result<void> set_mode(mode_t mode);
  // Flushes the contents to the disk and closes the file; replace and publish do it themselves.
  [[nodiscard]] Result<void> finish();
  // Renames the file over `target`, replacing whatever was there.
  [[nodiscard]] Result<void> replace(const path& target);
  // Moves the file to `target` only if nothing has that name: EEXIST leaves the file pending, so
  // the caller can try another name.
  [[nodiscard]] Result<void> publish(const path& target);

 private:
  PendingFile(int fd, path file) : fd_(fd), path_(std::move(file)) {}
  void discard() noexcept;
  int fd_ = -1;
  path path_;
};

// Writes `contents` to `target` through a pending file named "." + target's name + ".tmp-...".
// `mode`: the exact permission bits; none means 0666 less the process's mask.
[[nodiscard]] Result<void> write_atomically(const path& target, std::string_view contents,
                                            std::optional<mode_t> mode = std::nullopt);
// Contents and permission bits of `source` onto `target`, atomically for the target.
[[nodiscard]] Result<void> copy_atomically(const path& source, const path& target);

// Moves `from` to `to` unless `to` exists (EEXIST), on file systems with and without a
// no-replace rename. Never replaces a file.
[[nodiscard]] Result<void> move_without_replacing(const path& from, const path& to);

// 0666 less the process's mask: what an ordinary new document gets.
mode_t default_file_mode();
// The longest file name the folder's file system takes (255 when it does not say).
std::size_t name_limit(const path& folder);

// ---- folders ----

// The empty file keep() leaves in a kept folder: a clean-up after interrupted runs tells by it a
// folder kept on purpose from one whose owner never finished.
inline constexpr std::string_view kKeptMarker = ".kept";

// A fresh folder "<parent>/<prefix>" plus six random letters and digits, mode 0700, removed with
// everything in it when the owner lets go unless keep() was called. `parent` must exist.
class TempFolder {
 public:
  [[nodiscard]] static Result<TempFolder> create(const std::filesystem::path& parent,
                                                 std::string_view prefix = ".tmp");

  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }
  // Leaves the folder in place, marked with kKeptMarker. The mark is best effort: without it the
  // folder still stays, and only a clean-up after interrupted runs may take it later.
  void keep();

 private:
  explicit TempFolder(std::filesystem::path folder) : path_(std::move(folder)) {}
  void release() noexcept;
  std::filesystem::path path_;
  bool kept_ = false;
};

// "<parent>/<name>" when it is a folder of this user's that nobody else may enter (made so when
// missing). Anything else with that name (a link, someone else's folder, an open one) is left
// alone: Errc::not_private. `parent` must exist.
[[nodiscard]] Result<path> private_folder(const path& parent, std::string_view name);
// A new folder, mode 0700; EEXIST when the name is taken.
[[nodiscard]] Result<void> create_folder(const path& folder);

// ---- looking and removing without following links ----

enum class Kind { missing, file, folder, link, other };
struct Entry {
  Kind kind = Kind::missing;
  bool ours = false;  // owned by this process's effective user
};
// What the name itself is; a link is reported as a link, never followed.
Entry inspect(const path& name);
// Removes the name (a link, never its target); folders are refused.
[[nodiscard]] Result<void> remove_file(const path& file);

// ---- locks ----

// An advisory lock on a file, which the kernel lets go of with the process that held it, so a
// crash never leaves it taken. Taking it never waits, except share() from an exclusive hold.
class LockFile {
 public:
  // Opens `file`, made 0600 when missing; a link with that name is refused (ELOOP).
  [[nodiscard]] static Result<LockFile> open(const path& file);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // True when taken: alone, or side by side with other shared holders.
  [[nodiscard]] bool try_exclusive();
  [[nodiscard]] bool try_shared();
  // From exclusive to shared.
  void share();

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// ---- names ----

// Bytes as UTF-8: each maximal invalid sequence becomes one U+FFFD, the rest is kept.
std::string lossy_utf8(std::string_view bytes);
// The bytes are UTF-8 text: lossy_utf8 would return them unchanged.
bool valid_utf8(std::string_view bytes);
// A path for people and logs, whatever bytes its name holds.
inline std::string display(const path& file) { return lossy_utf8(file.native()); }

}  // namespace platform::files
