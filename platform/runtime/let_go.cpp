#include "platform/runtime/let_go.h"

#include <sys/mman.h>
#include <unistd.h>

namespace platform::runtime {
namespace {

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

LetGoAsRead::LetGoAsRead(std::string& text)
    : begin_(reinterpret_cast<std::uintptr_t>(text.data())), size_(text.size()) {
  const std::uintptr_t page = page_size();
  // The page the text begins on may hold what is not the text (the allocator's own record of the
  // block), so the first page to go is the first one wholly inside it.
  gone_to_ = (begin_ + page - 1) / page * page;
}

void LetGoAsRead::read_before(std::size_t offset) {
  if (offset > size_) offset = size_;
  const std::uintptr_t page = page_size();
  const std::uintptr_t end = (begin_ + offset) / page * page;
  if (end <= gone_to_) return;
  // The last pages go however few they are: nothing after them waits for a step to fill.
  if (end - gone_to_ < kStep && offset < size_) return;
  // Memory only: a page that cannot go back (a locked one, say) is simply still held.
  if (::madvise(reinterpret_cast<void*>(gone_to_), end - gone_to_, MADV_DONTNEED) == 0) {
    let_go_ += end - gone_to_;
  }
  gone_to_ = end;
}

}  // namespace platform::runtime
