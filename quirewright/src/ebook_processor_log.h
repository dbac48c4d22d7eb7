#pragma once
// What the entry points of ebook_processor and the chapter-files road they run log under.

#include <chrono>
#include <string>
#include <string_view>

namespace quirewright::ebook_processor {

inline constexpr std::string_view kLogTarget = "quirewright::ebook_processor";

// The line logged once a book is generated: the time in seconds with two decimals.
std::string completion_message(std::chrono::duration<double> elapsed);

}  // namespace quirewright::ebook_processor
