#pragma once
// The installation's device id: 32 hexadecimal digits kept in `.device_id` in the data folder.
// Loaded on every call; made anew (and kept) when missing or damaged.

#include <string>

#include "infrastructure/error.h"
#include "platform/dirs/dirs.h"

namespace tomeweave::infrastructure::device_fingerprint {

[[nodiscard]] AppResult<std::string> get_device_fingerprint(const platform::dirs::Dirs& dirs);
[[nodiscard]] AppResult<std::string> get_device_fingerprint();

// True when the text is exactly 32 ASCII hexadecimal digits.
bool is_valid_device_id(std::string_view text);

}  // namespace tomeweave::infrastructure::device_fingerprint
