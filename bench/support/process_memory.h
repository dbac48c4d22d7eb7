#pragma once
// The process's resident memory as the kernel counts it, with its high-water mark restarted
// where a benchmark begins: ru_maxrss keeps the peak of the whole run, set-up included, and a
// benchmark that builds its input in memory would count that too.

#include <fstream>
#include <string>

namespace bench_support {

// VmRSS or VmHWM of this process in MB (0 when the field cannot be read).
inline double status_mb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

// Restarts the high-water mark at the resident size now and returns that size in MB.
inline double restart_peak_mb() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_mb("VmRSS:");
}

// The high-water mark since the last restart, in MB.
inline double peak_since_restart_mb() { return status_mb("VmHWM:"); }

}  // namespace bench_support
