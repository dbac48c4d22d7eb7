#pragma once
// The page count the front end offers and checks a page range against.

#include <cstdint>
#include <filesystem>

#include "infrastructure/error.h"

namespace tomeweave::pdf::pdf_utils {

// The count the document's page tree declares; the pages themselves are not read. Any failure
// of the reader is Processing "读取 PDF 失败: <reader text>".
[[nodiscard]] AppResult<std::uint32_t> get_pdf_page_count(const std::filesystem::path& path);

}  // namespace tomeweave::pdf::pdf_utils
