#pragma once
// Step 1 of a PDF conversion between the OCR reply and the pending conversion: the pages are
// cleaned, their images saved, the pages joined and the Markdown repaired until every formula
// is a placeholder.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/ocr_records.h"
#include "infrastructure/error.h"
#include "pdf/step_records.h"
#include "quirewright/pdf.h"

namespace tomeweave::pdf::pdf {

struct TextPipelineOptions {
  bool enable_heading_correction = true;
  // Sees the joined Markdown before any repair (the debug dump of it).
  std::function<void(std::string_view)> on_combined;
};

struct TextPipelineResult {
  std::string markdown;
  std::vector<ExtractedFormula> formulas;
  // Every image saved into the images folder, as the Markdown refers to it, with the bytes
  // written there: the book is packed from these, not from the files.
  quirewright::pdf::ImageBytes images;
};

// The pages are taken over: each stage lets go of what the later ones do not need, and each
// image's Base64 as soon as its bytes are saved.
[[nodiscard]] AppResult<TextPipelineResult> run_text_pipeline(
    std::vector<mistral_ocr::MistralPage> pages, const std::filesystem::path& images_dir,
    const TextPipelineOptions& options, Clock::time_point step_start);

}  // namespace tomeweave::pdf::pdf
