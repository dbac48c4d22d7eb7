#pragma once
// Debug copies of the OCR bridge's reply, kept beside the conversion's other work.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cloud/ocr_records.h"
#include "infrastructure/error.h"
#include "platform/dirs/dirs.h"

namespace tomeweave::pdf::mistral_ocr {

constexpr std::string_view kLogTarget = "tomeweave::pdf::mistral_ocr";

// Debug copies in <data folder>/debug/mistral_ocr, named "<cleaned title>_<UTC stamp>" (with
// "_2", "_3", ... when a dump of that name exists): the reply as pretty JSON ("_response.json")
// and the joined Markdown (".md"). A dump keeps at most kMaxDumpBytes of text and picture data,
// every value past that written as far as it fits (so the rest stays empty); once the folder
// holds kMaxDumpFolderBytes, no dump is written at all.
inline constexpr std::uint64_t kMaxDumpBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxDumpFolderBytes = 256ull << 20;

[[nodiscard]] AppResult<std::filesystem::path> save_mistral_json_response(
    const MistralOcrResponse& response, std::string_view title,
    const platform::dirs::Dirs& dirs = platform::dirs::system_dirs());
[[nodiscard]] AppResult<std::filesystem::path> save_mistral_debug_output(
    std::string_view markdown, std::string_view title,
    const platform::dirs::Dirs& dirs = platform::dirs::system_dirs());

}  // namespace tomeweave::pdf::mistral_ocr
