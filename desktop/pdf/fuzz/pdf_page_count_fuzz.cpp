// Feeds arbitrary bytes to the page count as the file it reads: whatever the document declares
// or packs, and however its streams are filtered and predicted, the count answers or fails within
// its budget.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "pdf/pdf_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One file in memory, rewritten for every input.
  static const int fd = ::memfd_create("document.pdf", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  (void)tomeweave::pdf::pdf_utils::get_pdf_page_count(
      path, {.unpacked_bytes = 4u << 20, .time = std::chrono::seconds(2)});
  return 0;
}
