#include "platform/runtime/let_go.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using platform::runtime::LetGoAsRead;

namespace {

const std::uintptr_t kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));

// Whether each page wholly inside text[from, to) is in memory.
std::vector<bool> resident(const std::string& text, std::size_t from, std::size_t to) {
  const auto begin =
      (reinterpret_cast<std::uintptr_t>(text.data()) + from + kPage - 1) / kPage * kPage;
  const auto end = (reinterpret_cast<std::uintptr_t>(text.data()) + to) / kPage * kPage;
  if (end <= begin) return {};
  std::vector<unsigned char> pages((end - begin) / kPage);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(begin), end - begin, pages.data()), 0);
  std::vector<bool> in(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) in[i] = (pages[i] & 1) != 0;
  return in;
}

bool all_of(const std::vector<bool>& pages, bool value) {
  for (bool page : pages) {
    if (page != value) return false;
  }
  return true;
}

}  // namespace

TEST(LetGoAsRead, WhatWasReadGoesBackAndTheRestStaysAsWritten) {
  // Read in small pieces, as a parser's runs or a writer's spans read it.
  std::string text(8 * 1024 * 1024 + 123, 'x');
  for (std::size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>('a' + i % 26);
  const std::string copy = text;
  LetGoAsRead reader(text);
  const std::size_t half = text.size() / 2;
  for (std::size_t at = 0; at <= half; at += 4099) reader.read_before(at);
  reader.read_before(half);
  reader.read_before(1000);  // an earlier place changes nothing

  EXPECT_TRUE(all_of(resident(text, 0, half - LetGoAsRead::kStep), false));
  EXPECT_TRUE(all_of(resident(text, half, text.size()), true));
  EXPECT_GE(reader.let_go(), half - LetGoAsRead::kStep - 2 * kPage);
  EXPECT_EQ(text.compare(half, std::string::npos, copy, half), 0);
  EXPECT_EQ(text.size(), copy.size());

  // The end of the text lets go of its last pages however few; the partial page at each end is
  // not the text's alone and stays.
  reader.read_before(text.size() + 10);
  EXPECT_TRUE(all_of(resident(text, 0, text.size()), false));
  EXPECT_LE(reader.let_go(), text.size());
  text.assign(16, 'y');  // the string is still the caller's to use and free
  EXPECT_EQ(text, std::string(16, 'y'));
}

TEST(LetGoAsRead, TextsWithinAPageOrInsideTheStringItselfLetGoOfNothing) {
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{3000}}) {
    std::string text(size, 'z');
    LetGoAsRead reader(text);
    reader.read_before(size);
    EXPECT_EQ(reader.let_go(), 0u) << size;
    EXPECT_EQ(text, std::string(size, 'z')) << size;
  }
}
