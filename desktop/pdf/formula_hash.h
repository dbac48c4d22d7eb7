#pragma once
// The key that ties a formula placeholder to its formula and to its rendered image.

#include <string>
#include <string_view>

namespace tomeweave::pdf::formula_renderer {

// Lower-case hexadecimal SHA-256 of the UTF-8 bytes of the decoded, trimmed LaTeX.
std::string hash_formula(std::string_view latex);

}  // namespace tomeweave::pdf::formula_renderer
