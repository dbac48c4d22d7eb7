#pragma once
// Owners of libzip's handles for the book writer and the tests that read books back.

#include <zip.h>

#include <tl/expected.hpp>

#include <string>

#include "platform/handle/handle.h"

namespace quirewright::zip_archive {

// An archive that was not committed: dropping it discards every change. A writer commits with
// commit(), which gives the archive up whether or not the close succeeded.
using Archive = platform::handle::Owned<zip_t, &zip_discard>;
using Source = platform::handle::Owned<zip_source_t, &zip_source_free>;
using File = platform::handle::Owned<zip_file_t, &zip_fclose>;

// Writes the archive out. On failure the error is libzip's text and the owner still discards
// the archive, as on every other failure.
[[nodiscard]] inline tl::expected<void, std::string> commit(Archive& archive) {
  if (zip_close(archive.get()) != 0)
    return tl::unexpected(std::string(zip_strerror(archive.get())));
  (void)archive.release();
  return {};
}

// libzip's error record, finished when it goes.
class Error {
 public:
  Error() { zip_error_init(&error_); }
  ~Error() { zip_error_fini(&error_); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  zip_error_t* get() { return &error_; }
  std::string text() { return zip_error_strerror(&error_); }

 private:
  zip_error_t error_;
};

// A source open for reading until this goes.
class OpenSource {
 public:
  explicit OpenSource(zip_source_t* source) : source_(source) {}
  ~OpenSource() { zip_source_close(source_); }
  OpenSource(const OpenSource&) = delete;
  OpenSource& operator=(const OpenSource&) = delete;

 private:
  zip_source_t* source_;
};

}  // namespace quirewright::zip_archive
