#pragma once
// Debug copies of the OCR bridge's reply, kept beside the conversion's other work.

#include <filesystem>
#include <string>
#include <string_view>

#include "cloud/ocr_records.h"
#include "infrastructure/error.h"
#include "platform/dirs/dirs.h"

namespace tomeweave::pdf::mistral_ocr {

constexpr std::string_view kLogTarget = "tomeweave::pdf::mistral_ocr";

// Debug copies in <data folder>/debug/mistral_ocr, named "<cleaned title>_<UTC stamp>": the
// reply as pretty JSON ("_response.json") and the joined Markdown (".md").
[[nodiscard]] AppResult<std::filesystem::path> save_mistral_json_response(
    const MistralOcrResponse& response, std::string_view title,
    const platform::dirs::Dirs& dirs = platform::dirs::system_dirs());
[[nodiscard]] AppResult<std::filesystem::path> save_mistral_debug_output(
    std::string_view markdown, std::string_view title,
    const platform::dirs::Dirs& dirs = platform::dirs::system_dirs());

}  // namespace tomeweave::pdf::mistral_ocr
