#pragma once
// A text read once from its front to its back whose memory goes back to the system as it is
// read. A book's text runs to a hundred megabytes and more, and a pass that makes a new text or a
// tree of it takes about as much again (the chapters of a richly marked text take more than the
// text): letting go of what has been read, that pass never holds both whole.
//
// Only pages wholly inside the text go, in steps of at least kStep, so that a text read in small
// pieces costs a system call per step and not per piece. What has gone reads as zeros: nothing
// may read it again, whoever owns the string. The string keeps its size and capacity and is freed
// as usual; the allocator keeps nothing of its own inside a block it has handed out.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::runtime {

class LetGoAsRead {
 public:
  static constexpr std::size_t kStep = 256 * 1024;

  explicit LetGoAsRead(std::string& text);
  LetGoAsRead(const LetGoAsRead&) = delete;
  LetGoAsRead& operator=(const LetGoAsRead&) = delete;

  // Nothing of the text before `offset` is read again. Offsets may come in any order; a smaller
  // one than before changes nothing.
  void read_before(std::size_t offset);

  // The bytes gone back so far.
  std::size_t let_go() const { return let_go_; }

 private:
  std::uintptr_t begin_ = 0;  // the text's first byte
  std::size_t size_ = 0;
  std::uintptr_t gone_to_ = 0;  // pages before this address have gone (page-aligned)
  std::size_t let_go_ = 0;
};

}  // namespace platform::runtime
