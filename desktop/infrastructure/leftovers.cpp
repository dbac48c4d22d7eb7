#include "infrastructure/leftovers.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/files/files.h"

namespace tomeweave::infrastructure::leftovers {

namespace fs = std::filesystem;

namespace {

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool prefix_and_six(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    if (!alnum(c)) return false;
  }
  return true;
}

// A link with one of our names is never followed.
bool is_own(const fs::path& path, bool folder) {
  const platform::files::Entry entry = platform::files::inspect(path);
  return entry.ours &&
         entry.kind == (folder ? platform::files::Kind::folder : platform::files::Kind::file);
}

}  // namespace

std::optional<InstanceLock> InstanceLock::acquire(const fs::path& folder) {
  auto lock = platform::files::LockFile::open(folder / "instance.lock");
  if (!lock) return std::nullopt;
  // Every running instance holds the lock shared; only one that finds no other can take it
  // whole. The kernel lets go of a killed process's lock, so a crash never blocks this.
  if (lock->try_exclusive()) return InstanceLock(std::move(*lock), true);
  // Another instance may be cleaning up right now (it holds the lock whole for a moment).
  for (int i = 0; i < 100; ++i) {
    if (lock->try_shared()) return InstanceLock(std::move(*lock), false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

void InstanceLock::share() {
  if (alone_) lock_.share();
}

bool is_work_folder_name(std::string_view name) { return prefix_and_six(name, ".tmp"); }

bool is_partial_book_name(std::string_view name) {
  return prefix_and_six(name, ".tomeweave-book.");
}

Removed remove_leftovers(const fs::path& work_root, const fs::path& output_dir) {
  Removed removed;
  std::error_code ec;
  for (auto it = fs::directory_iterator(work_root, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path path = it->path();
    if (!is_work_folder_name(path.filename().string()) || !is_own(path, true)) continue;
    // Kept on purpose after a finished conversion (keep_temp_files), for someone to look at.
    if (is_own(path / platform::files::kKeptMarker, false)) continue;
    std::error_code gone;
    fs::remove_all(path, gone);
    if (!gone) ++removed.work_folders;
  }
  ec.clear();
  for (auto it = fs::directory_iterator(output_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path path = it->path();
    if (!is_partial_book_name(path.filename().string()) || !is_own(path, false)) continue;
    if (platform::files::remove_file(path)) ++removed.partial_books;
  }
  return removed;
}

}  // namespace tomeweave::infrastructure::leftovers
