#pragma once
// Collects what the code under test logs, for tests that check a count or a warning text.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "platform/log/log.h"

namespace tomeweave::pdf::testing {

class LogCapture {
 public:
  explicit LogCapture(platform::log::Level level = platform::log::Level::Info) {
    std::random_device rd;
    file_ = std::filesystem::temp_directory_path() / ("tw_pdf_log_" + std::to_string(rd()));
    platform::log::Options options;
    options.level = level;
    options.to_stdout = false;
    options.file = file_;
    platform::log::attach(options);
  }
  ~LogCapture() {
    platform::log::detach();
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }
  // Everything logged so far.
  std::string text() const {
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool contains(const std::string& needle) const {
    return text().find(needle) != std::string::npos;
  }

 private:
  std::filesystem::path file_;
};

}  // namespace tomeweave::pdf::testing
