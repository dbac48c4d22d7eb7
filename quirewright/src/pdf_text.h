#pragma once
// The character and line tests the joining of OCR pages decides by.

#include <string_view>

namespace quirewright::pdf {

bool is_cjk_like(char32_t c);
// Leading white space, ASCII digits, ".", then a space or a tab.
bool starts_with_ordered_list(std::string_view text);

}  // namespace quirewright::pdf
