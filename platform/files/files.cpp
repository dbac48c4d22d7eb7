/*
 * Wraps Linux file calls in functions and owning objects that return failures as error codes.
 * Whole-file reads go through read_whole and read_fd, and the write methods through write_fd,
 * which deal with partial transfers and interrupted calls. For a file that must appear complete or
 * not at all, a PendingFile is created beside the target, written, and then given its name by
 * replace or publish, which both flush it first through finish. A descriptor of -1 or an empty
 * path means that an object owns nothing, so moves and repeated clean-up do not close or delete
 * twice.
 */
#include "platform/files/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <utility>

namespace platform::files {

namespace {

std::error_code os_error(int error) { return {error, std::generic_category()}; }
// Must come right after the failing call, before another call can overwrite errno.
tl::unexpected<std::error_code> last_error() { return tl::unexpected(os_error(errno)); }

class FilesCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "files"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::not_regular_file:
        return "not a regular file";
      case Errc::too_large:
        return "the file is too large";
      case Errc::invalid_utf8:
        return "stream did not contain valid UTF-8";
      case Errc::not_private:
        return "the name is held by something other than a private folder of this user";
    }
    return "unknown error";
  }
};

// Takes the descriptor by reference and sets it to -1, so a second call does nothing. A close
// error is dropped here; File::close and PendingFile::finish report theirs.
void close_quietly(int& fd) noexcept {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

// write may accept fewer bytes than asked, so the loop resumes at data + done; a size of 0
// succeeds without a call.
Result<void> write_fd(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // Nothing written without an error: the device took no more.
    if (n == 0) return tl::unexpected(os_error(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

template <typename Bytes>
Result<void> read_fd(int fd, Bytes& out, std::uint64_t max_bytes) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    out.insert(out.end(), buffer, buffer + n);
    // Tested after appending, so out can pass the limit by up to one buffer before the read fails.
    // A file of exactly max_bytes is accepted.
    if (out.size() > max_bytes) return tl::unexpected(make_error_code(Errc::too_large));
  }
}

template <typename Bytes>
Result<Bytes> read_whole(const path& file, bool regular_only, std::uint64_t max_bytes) {
  // Non-blocking when only regular files will do, so a pipe given a file's name cannot hold the
  // reader forever; a regular file reads the same either way.
  const int flags = O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0);
  int fd = ::open(file.c_str(), flags);
  if (fd < 0) return last_error();
  // Closes the descriptor on each return below. The returned error is built before the destructor
  // runs, so close cannot change the errno it carries.
  struct Closer {
    int& fd;
    ~Closer() { close_quietly(fd); }
  } closer{fd};
  Bytes out;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return last_error();
  if (regular_only) {
    if (S_ISDIR(info.st_mode)) return tl::unexpected(os_error(EISDIR));
    if (!S_ISREG(info.st_mode)) return tl::unexpected(make_error_code(Errc::not_regular_file));
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
      return tl::unexpected(make_error_code(Errc::too_large));
    }
  }
  if (S_ISREG(info.st_mode) && info.st_size > 0)
    out.reserve(static_cast<std::size_t>(info.st_size));
  if (auto read = read_fd(fd, out, max_bytes); !read) return tl::unexpected(read.error());
  return out;
}

void sync_folder(const path& folder) {
  // A bare file name has an empty parent path, which stands for the current folder.
  const path where = folder.empty() ? path(".") : folder;
  const int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The rename is done either way; a folder that cannot be flushed only makes it less durable.
  (void)::fsync(fd);
  ::close(fd);
}

// The six random letters and digits the C library draws for a template's "XXXXXX".
std::string template_for(const path& folder, std::string_view prefix) {
  return (folder / (std::string(prefix) + "XXXXXX")).string();
}

}  // namespace

const std::error_category& category() {
  // error_code compares categories by address, so there must be one shared instance.
  static const FilesCategory instance;
  return instance;
}

std::error_code make_error_code(Errc error) { return {static_cast<int>(error), category()}; }

// ---- reading ----

Result<std::string> read_file(const path& file) {
  return read_whole<std::string>(file, false, kNoLimit);
}

Result<std::vector<std::uint8_t>> read_bytes(const path& file) {
  return read_whole<std::vector<std::uint8_t>>(file, false, kNoLimit);
}

Result<std::string> read_regular_file(const path& file, std::uint64_t max_bytes) {
  return read_whole<std::string>(file, true, max_bytes);
}

Result<Reader> Reader::open(const path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return last_error();
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Copied before closing, which may overwrite errno.
    const std::error_code error = os_error(errno);
    close_quietly(fd);
    return tl::unexpected(error);
  }
  if (!S_ISREG(info.st_mode)) {
    close_quietly(fd);
    if (S_ISDIR(info.st_mode)) return tl::unexpected(os_error(EISDIR));
    return tl::unexpected(make_error_code(Errc::not_regular_file));
  }
  return Reader(fd, static_cast<std::uint64_t>(info.st_size));
}

Reader::Reader(Reader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    close_quietly(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Reader::~Reader() { close_quietly(fd_); }

Result<std::size_t> Reader::read(char* buffer, std::size_t capacity) {
  if (fd_ < 0) return tl::unexpected(os_error(EBADF));
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

// ---- writing in place ----

Result<File> File::create(const path& file, mode_t mode) {
  // O_TRUNC empties an existing file at once, so a later write failure leaves it partial; mode
  // applies, less the umask, to a newly created file alone.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return last_error();
  return File(fd);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close_quietly(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() { close_quietly(fd_); }

Result<void> File::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return tl::unexpected(os_error(EBADF));
  return write_fd(fd_, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<void> File::write(std::string_view text) {
  if (fd_ < 0) return tl::unexpected(os_error(EBADF));
  return write_fd(fd_, text.data(), text.size());
}

// Reports errors that surface at closing, which the destructor would drop; that is why write_file
// ends with this call.
Result<void> File::close() {
  if (fd_ < 0) return tl::unexpected(os_error(EBADF));
  // Linux releases the descriptor even when close fails, so it is never closed twice.
  if (::close(std::exchange(fd_, -1)) != 0) return last_error();
  return {};
}

Result<void> write_file(const path& file, std::span<const std::uint8_t> bytes) {
  auto out = File::create(file);
  if (!out) return tl::unexpected(out.error());
  if (auto written = out->write(bytes); !written) return written;
  return out->close();
}

Result<void> write_file(const path& file, std::string_view text) {
  return write_file(file,
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// ---- writing beside the target ----

Result<PendingFile> PendingFile::create(const path& folder, std::string_view prefix) {
  std::string name = template_for(folder, prefix);
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return last_error();
  return PendingFile(fd, path(std::move(name)));
}

// A moved-from path is left in an unspecified state, so the source is emptied explicitly;
// otherwise its destructor could delete the file this object now owns.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() noexcept {
  close_quietly(fd_);
  // replace and publish clear path_ once the file has its final name, so an abandoned file is
  // removed here and a published one is not.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Result<void> PendingFile::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return tl::unexpected(os_error(EBADF));
  return write_fd(fd_, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<void> PendingFile::write(std::string_view text) {
  if (fd_ < 0) return tl::unexpected(os_error(EBADF));
  return write_fd(fd_, text.data(), text.size());
}

Result<void> PendingFile::set_mode(mode_t mode) {
  if (fd_ < 0) return tl::unexpected(os_error(EBADF));
  if (::fchmod(fd_, mode) != 0) return last_error();
  return {};
}

// An open descriptor means still pending; -1 with a path means closed and awaiting its name, so
// replace can be called again after a failed rename; -1 without a path means moved from, discarded
// or already named.
Result<void> PendingFile::finish() {
  if (fd_ < 0) {
    if (path_.empty()) return tl::unexpected(os_error(EBADF));
    return {};  // finished before
  }
  // The contents reach the disk before any name leads to them, so a crash right after the
  // rename never shows an empty or partial file under the target's name.
  if (::fsync(fd_) != 0) return last_error();
  if (::close(std::exchange(fd_, -1)) != 0) return last_error();
  return {};
}

Result<void> PendingFile::replace(const path& target) {
  if (auto finished = finish(); !finished) return finished;
  // rename swaps the name in one step, so readers find the old file or the new one. path_ is
  // cleared after success alone, which leaves a failed attempt for the destructor to delete.
  if (::rename(path_.c_str(), target.c_str()) != 0) return last_error();
  path_.clear();
  sync_folder(target.parent_path());
  return {};
}

Result<void> PendingFile::publish(const path& target) {
  if (auto finished = finish(); !finished) return finished;
  if (auto moved = move_without_replacing(path_, target); !moved) return moved;
  path_.clear();
  sync_folder(target.parent_path());
  return {};
}

// For notes.txt the pending file is .notes.txt.tmp- plus six random characters, in the same folder
// because rename cannot cross file systems. Each early return destroys pending and so deletes it.
// A target that is a symbolic link is itself replaced, not the file it points to.
Result<void> write_atomically(const path& target, std::string_view contents,
                              std::optional<mode_t> mode) {
  auto pending =
      PendingFile::create(target.parent_path(), "." + target.filename().string() + ".tmp-");
  if (!pending) return tl::unexpected(pending.error());
  // mkostemp creates the file as 0600, so without this line the target would end up private to the
  // user.
  if (auto set = pending->set_mode(mode.value_or(default_file_mode())); !set) return set;
  if (auto written = pending->write(contents); !written) return written;
  return pending->replace(target);
}

Result<void> copy_atomically(const path& source, const path& target) {
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) return last_error();
  auto contents = read_file(source);
  if (!contents) return tl::unexpected(contents.error());
  // The mask drops the file type: 0100644 becomes 0644.
  return write_atomically(target, *contents, static_cast<mode_t>(info.st_mode & 07777));
}

// Tries three ways in turn: an atomic rename, a hard link, then a check followed by a plain
// rename. An occupied name gives EEXIST in each, and the next way is tried when the error says
// that the current one is not supported.
Result<void> move_without_replacing(const path& from, const path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int error = errno;
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP)
    return tl::unexpected(os_error(error));
  // File systems without no-replace renames: a hard link fails as well on an existing name.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  error = errno;
  // NOLINTNEXTLINE(misc-redundant-expression): one value on Linux, two on other systems
  if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP) {
    return tl::unexpected(os_error(error));
  }
  // Neither (a FAT stick, say): look first, then rename, which leaves only a moment's window.
  struct stat info {};
  // lstat sees a dangling symbolic link as an occupied name, where stat would report ENOENT.
  if (::lstat(to.c_str(), &info) == 0) return tl::unexpected(os_error(EEXIST));
  if (errno != ENOENT) return last_error();
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

mode_t default_file_mode() {
  // Read from the process's status rather than by setting the mask and back, which would open
  // a window in which another thread creates files with no mask at all.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    // Skips the six characters of Umask: and reads the rest as octal; 0022 gives 0666 & ~022 =
    // 0644.
    const auto mask = std::strtoul(line.c_str() + 6, nullptr, 8);
    return static_cast<mode_t>(0666 & ~mask);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

std::size_t name_limit(const path& folder) {
  errno = 0;
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

// ---- folders ----

Result<TempFolder> TempFolder::create(const std::filesystem::path& parent,
                                      std::string_view prefix) {
  // mkdtemp makes the folder 0700 and draws again on a name that exists.
  std::string name = template_for(parent, prefix);
  if (::mkdtemp(name.data()) == nullptr) return last_error();
  return TempFolder(std::filesystem::path(std::move(name)));
}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), kept_(other.kept_) {}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    kept_ = other.kept_;
  }
  return *this;
}

TempFolder::~TempFolder() { release(); }

void TempFolder::keep() {
  kept_ = true;
  if (path_.empty()) return;
  const int fd =
      ::open((path_ / kKeptMarker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

// Clearing path_ makes a second call do nothing; the error_code overload keeps file system errors
// from being thrown out of a noexcept function.
void TempFolder::release() noexcept {
  if (!path_.empty() && !kept_) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  path_.clear();
}

Result<path> private_folder(const path& parent, std::string_view name) {
  const path own = parent / std::string(name);
  if (::mkdir(own.c_str(), 0700) == 0) return own;
  if (errno != EEXIST) return last_error();
  struct stat info {};
  // An existing name counts if it is a real folder, owned by the effective user and closed to
  // others. With lstat a link is refused even when it leads to such a folder, and mode 0755 fails
  // since 0755 & 077 is 055.
  if (::lstat(own.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & 077) == 0) {
    return own;
  }
  return tl::unexpected(make_error_code(Errc::not_private));
}

Result<void> create_folder(const path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0) return last_error();
  return {};
}

// ---- looking and removing ----

Entry inspect(const path& name) {
  struct stat info {};
  if (::lstat(name.c_str(), &info) != 0) return {};
  Entry entry;
  entry.ours = info.st_uid == ::geteuid();
  if (S_ISREG(info.st_mode)) {
    entry.kind = Kind::file;
  } else if (S_ISDIR(info.st_mode)) {
    entry.kind = Kind::folder;
  } else if (S_ISLNK(info.st_mode)) {
    entry.kind = Kind::link;
  } else {
    entry.kind = Kind::other;
  }
  return entry;
}

Result<void> remove_file(const path& file) {
  if (::unlink(file.c_str()) != 0) return last_error();
  return {};
}

// ---- locks ----

Result<LockFile> LockFile::open(const path& file) {
  // flock belongs to this open file, so two LockFile objects on one path exclude each other even
  // within one process. The file stays on disk after unlocking.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return last_error();
  return LockFile(fd);
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    close_quietly(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor is also what releases the lock; O_CLOEXEC keeps a program started by this
// process from holding on to it.
LockFile::~LockFile() { close_quietly(fd_); }

bool LockFile::try_exclusive() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

bool LockFile::try_shared() { return fd_ >= 0 && ::flock(fd_, LOCK_SH | LOCK_NB) == 0; }

// Waits for the lock. On a descriptor that holds the exclusive lock, flock turns it into a shared
// one, but not atomically, so another holder may get in between.
void LockFile::share() {
  if (fd_ >= 0) (void)::flock(fd_, LOCK_SH);
}

// ---- names ----

namespace {

// The length of the valid character at `i`, or 0 with `bad` set to the length of the maximal
// invalid sequence there (at least one byte).
std::size_t utf8_at(std::string_view s, std::size_t i, std::size_t& bad) {
  // Unsigned, because a plain char from 0x80 up may be negative and fail the range tests.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t need = 0;
  // The second byte's range rules out overlong forms, surrogates and scalars past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    // After ED the second byte may reach 9F, so the surrogate ED A0 80 stops at A0: seen stays 0
    // and bad is 1.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  // Counts valid continuation bytes and stops at the end of the text. E2 82 AC gives seen 2 and
  // length 3; E2 82 41 gives seen 1, so bad is 2 and 41 is examined next as a character of its
  // own.
  std::size_t seen = 0;
  while (seen < need && i + 1 + seen < s.size()) {
    const auto cc = static_cast<unsigned char>(s[i + 1 + seen]);
    const unsigned char min = seen == 0 ? lo : 0x80, max = seen == 0 ? hi : 0xBF;
    if (cc < min || cc > max) break;
    ++seen;
  }
  if (seen == need) return need + 1;
  bad = seen + 1;
  return 0;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    const std::size_t length = utf8_at(s, i, bad);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  // Valid text goes over in runs, not a character at a time: a tab list is tens of megabytes.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    const std::size_t length = utf8_at(s, i, bad);
    if (length == 0) {
      // For the bytes a, FF, b this appends a and the replacement, and run moves to 2 so that b
      // follows after the loop. Two bad sequences in a row append an empty run between them.
      out.append(s.substr(run, i - run));
      out.append(kReplacement);
      i += bad;
      run = i;
    } else {
      i += length;
    }
  }
  out.append(s.substr(run));
  return out;
}

Result<std::string> read_utf8(const path& file) {
  auto text = read_file(file);
  // A read error passes through unchanged; the check applies to text that was read.
  if (text && !valid_utf8(*text)) return tl::unexpected(make_error_code(Errc::invalid_utf8));
  return text;
}

}  // namespace platform::files
