/*
 * Reads whole files into memory and replaces files in one step, using POSIX calls. New contents go
 * to a temporary sibling that is flushed and closed before it is renamed over the target, so a
 * reader opening the target gets the old contents or the new, not a mixture. Failures come back as
 * the errno of the call that failed.
 */
#include "infrastructure/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/crypto/crypto.h"

namespace tomeweave::infrastructure::files {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Sole owner of a descriptor; copying is barred because two owners would close the same number
// twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take fewer bytes than offered: if it accepts 4 of 10, the next round offers the
    // remaining 6.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

tl::expected<void, std::error_code> write_atomically(const std::filesystem::path& target,
                                                     std::string_view contents,
                                                     std::optional<mode_t> mode) {
  // Placed in the target's own folder because rename cannot cross file systems.
  const std::filesystem::path temp =
      target.parent_path() /
      ("." + target.filename().string() + ".tmp-" + platform::crypto::random_alphanumeric(8));
  // O_EXCL makes the open fail when the name already exists, so no other file is overwritten.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666)));
  if (fd.get() < 0) return tl::unexpected(last_error());
  auto fail = [&]() -> tl::unexpected<std::error_code> {
    // Saved first, since close and unlink may change errno.
    const auto error = last_error();
    ::close(fd.release());
    ::unlink(temp.c_str());
    return tl::unexpected(error);
  };
  // The mask may have narrowed the bits asked for; an exact mode is set explicitly.
  if (mode && ::fchmod(fd.get(), *mode) != 0) return fail();
  if (!write_all(fd.get(), contents) || ::fsync(fd.get()) != 0) return fail();
  // The descriptor is released first so that the destructor does not close the number again, even
  // when close fails.
  if (::close(fd.release()) != 0) {
    const auto error = last_error();
    ::unlink(temp.c_str());
    return tl::unexpected(error);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const auto error = last_error();
    ::unlink(temp.c_str());
    return tl::unexpected(error);
  }
  return {};
}

tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(last_error());
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

tl::expected<void, std::error_code> copy_atomically(const std::filesystem::path& source,
                                                    const std::filesystem::path& target) {
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) return tl::unexpected(last_error());
  auto contents = read_file(source);
  if (!contents) return tl::unexpected(contents.error());
  // The mask drops the file-type bits: 0100644 becomes 0644.
  return write_atomically(target, *contents, static_cast<mode_t>(info.st_mode & 07777));
}

}  // namespace tomeweave::infrastructure::files
