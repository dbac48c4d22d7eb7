#pragma once
// The process-wide logging facade. Every module logs with its own target (its module path);
// records written before attach() are dropped, because start-up code prints to the console
// until the logging plug-in exists.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// "error", "warn", "debug", "trace" in any case; anything else is Info.
Level parse_level(std::string_view text);
std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Options {
  Level level = Level::Info;
  bool to_stdout = true;
  std::filesystem::path file;                       // empty: no log file
  std::uint64_t max_file_bytes = 10 * 1024 * 1024;  // past this the file is deleted and begun anew
};

// Starts logging. Returns false (and logs to stdout only) when the file cannot be opened.
bool attach(const Options& options);
void detach();
bool attached();
bool enabled(Level level);

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", date and time in UTC.
std::string format_line(std::int64_t unix_seconds, std::string_view target, Level level,
                        std::string_view message);

void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Error, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Info, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Trace, target, f, std::forward<Args>(a)...);
}

}  // namespace platform::log
