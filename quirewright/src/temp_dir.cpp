#include "temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace quirewright::temp_dir {

Result<TempDir> TempDir::create(const std::filesystem::path& parent) {
  // mkdtemp draws the six characters from [A-Za-z0-9] and retries on a name that exists.
  std::string pattern = (parent / ".tmpXXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    return tl::make_unexpected(ConverterError::io(std::error_code(errno, std::generic_category())));
  }
  return TempDir(std::filesystem::path(buffer.data()));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), kept_(other.kept_) {
  other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    kept_ = other.kept_;
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { release(); }

void TempDir::release() {
  if (path_.empty() || kept_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace quirewright::temp_dir
