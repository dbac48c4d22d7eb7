#pragma once
// OCR pages into one Markdown document: the page images become files and the page texts are
// joined so that a sentence, a hyphenated word or a run of CJK text continues across a page
// break while headings, lists, quotes, tables and fences still open a new block.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quirewright/error.h"

namespace quirewright::pdf {

struct OcrImage {
  std::string id;            // the name the page's Markdown references the image by
  std::string image_base64;  // Base64, possibly as a data URL
};

struct OcrPage {
  std::string markdown;
  std::vector<OcrImage> images;
  std::uint32_t index = 0;
};

struct OcrContent {
  std::vector<OcrPage> pages;
};

// Image id -> "images/<file name>".
using ImageMap = std::map<std::string, std::string>;

// "images/<file name>" -> the bytes written there.
using ImageBytes = std::map<std::string, std::vector<std::uint8_t>>;

// Writes every decodable image into `images_dir` (created with its parents) as
// "<uuid>_img_<n>", n counting the images saved so far in arrival order. An image that cannot
// be saved is logged and left out of the map; it does not stop the others. With `kept`, each
// image is decoded once and its bytes stay there as well, for a book packed from memory.
[[nodiscard]] Result<ImageMap> save_ocr_images(const OcrContent& content,
                                               const std::filesystem::path& images_dir,
                                               ImageBytes* kept = nullptr);

// The pages in `index` order (stable among equal indexes), joined at each boundary by a blank
// line, a line feed, one space or nothing; the result has no trailing white space.
std::string combine_ocr_pages(const OcrContent& content);

}  // namespace quirewright::pdf
