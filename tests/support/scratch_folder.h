#pragma once

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace tomeweave::testing {

// Web processes outlive the shell that started them by a moment and may still be writing their
// caches under the test's folder, so one pass of remove_all can meet a file that appeared or
// vanished under it. Try a few times; a folder that stays is left for the next run's SetUp.
inline void remove_scratch_folder(const std::filesystem::path& root) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (!ec && !std::filesystem::exists(root, ec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tomeweave::testing
