#pragma once
// The per-conversion working folder: "<parent>/.tmp" plus six random letters and digits,
// removed with everything in it when the owner lets go, unless the owner chose to keep it.

#include <filesystem>

#include "quirewright/error.h"

namespace quirewright::temp_dir {

class TempDir {
 public:
  // Creates a fresh, uniquely named folder (mode 0700) inside `parent`, which must exist.
  [[nodiscard]] static Result<TempDir> create(const std::filesystem::path& parent);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // Leaves the folder in place when this object goes away.
  void keep() { kept_ = true; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void release();

  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace quirewright::temp_dir
