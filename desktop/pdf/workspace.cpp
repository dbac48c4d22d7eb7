#include "pdf/workspace.h"

#include <ctime>

#include "platform/unicode/unicode.h"

namespace tomeweave::pdf::workspace {

std::filesystem::path data_folder(const platform::dirs::Dirs& dirs) {
  if (auto data = dirs.data_dir()) return *data;
  if (auto home = dirs.home()) return *home / ".tomeweave";
  if (auto current = dirs.current_dir()) return *current;
  return ".";
}

std::string clean_title(std::string_view title, std::optional<std::size_t> limit) {
  std::string out;
  std::size_t pos = 0;
  std::size_t count = 0;
  char32_t c = 0;
  while ((!limit || count < *limit) && platform::unicode::next_scalar(title, pos, c)) {
    ++count;
    if (c == U'-' || platform::unicode::is_letter_or_digit(c)) {
      platform::unicode::append_utf8(out, c);
    } else {
      out += '_';
    }
  }
  return out;
}

std::string utc_stamp(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &tm);
  return buffer;
}

}  // namespace tomeweave::pdf::workspace
