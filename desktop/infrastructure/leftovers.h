#pragma once
// What conversions killed midway (kill -9, a crash, a power cut) leave behind: their working
// folders in this user's private temporary folder and the hidden partial book in the output
// folder. Only names this program makes, in the folders it makes them in, are touched, and only
// while no other instance of the program runs (one may be converting into the same folders).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/files/files.h"

namespace tomeweave::infrastructure::leftovers {

// Held for the whole life of the process: the first instance that finds nobody else holding it
// may clean up after earlier runs; later instances run beside it and clean nothing.
class InstanceLock {
 public:
  // Takes the lock in `folder` (a private folder of this user). nullopt when it cannot be had.
  static std::optional<InstanceLock> acquire(const std::filesystem::path& folder);
  InstanceLock(InstanceLock&& other) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) = delete;
  // True when no other instance was running when this one took the lock: it then holds it
  // alone, so none can start cleaning meanwhile, until share().
  bool alone() const { return alone_; }
  // Holds the lock like every other running instance, once the clean-up is done.
  void share();

 private:
  InstanceLock(platform::files::LockFile lock, bool alone)
      : lock_(std::move(lock)), alone_(alone) {}
  platform::files::LockFile lock_;
  bool alone_ = false;
};

// ".tmp" and six letters or digits: a working folder of a tab or URL conversion.
bool is_work_folder_name(std::string_view name);
// ".tomeweave-book." and six letters or digits: a book still being written.
bool is_partial_book_name(std::string_view name);

struct Removed {
  std::size_t work_folders = 0;
  std::size_t partial_books = 0;
};

// Removes the working folders directly inside `work_root` and the partial books directly inside
// `output_dir`: real folders and regular files of this user with those names, never links and
// never anything further down the tree than that. A working folder that its conversion kept
// (marked with platform::files::kKeptMarker) stays.
Removed remove_leftovers(const std::filesystem::path& work_root,
                         const std::filesystem::path& output_dir);

}  // namespace tomeweave::infrastructure::leftovers
