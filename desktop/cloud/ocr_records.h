/*
 * Value records for three nested levels: a response holds pages, a page holds its Markdown and
 * images, and an image holds its box and Base64 data. Each record is paired with a json_record
 * overload that ties JSON keys to struct members, so one read of the outer record fills the levels
 * below it.
 */
#pragma once
// The OCR bridge's reply: one Markdown text and its images per page.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace tomeweave::pdf::mistral_ocr {

struct MistralImage {
  std::string id;  // the name the page's Markdown references the image by
  std::int32_t top_left_x = 0;
  std::int32_t top_left_y = 0;
  std::int32_t bottom_right_x = 0;
  std::int32_t bottom_right_y = 0;
  std::string image_base64;
  friend bool operator==(const MistralImage&, const MistralImage&) = default;
};

struct MistralPage {
  std::uint32_t index = 0;
  std::string markdown;
  std::vector<MistralImage> images;
  friend bool operator==(const MistralPage&, const MistralPage&) = default;
};

struct MistralOcrResponse {
  std::vector<MistralPage> pages;
};

constexpr auto json_record(platform::json::Tag<MistralImage>) {
  using platform::json::field;
  using R = MistralImage;
  // The strings are the keys on the wire and the pointers say where each value goes, so a member
  // can be renamed freely while a changed string no longer matches the reply.
  return platform::json::record<R>(
      "MistralImage", field("id", &R::id), field("top_left_x", &R::top_left_x),
      field("top_left_y", &R::top_left_y), field("bottom_right_x", &R::bottom_right_x),
      field("bottom_right_y", &R::bottom_right_y), field("image_base64", &R::image_base64));
}

constexpr auto json_record(platform::json::Tag<MistralPage>) {
  using platform::json::field;
  using R = MistralPage;
  // Only the image list is marked with_default(), so a page that leaves the key out can still be
  // read, with no images.
  return platform::json::record<R>("MistralPage", field("index", &R::index),
                                   field("markdown", &R::markdown),
                                   field("images", &R::images).with_default());
}

constexpr auto json_record(platform::json::Tag<MistralOcrResponse>) {
  using platform::json::field;
  using R = MistralOcrResponse;
  return platform::json::record<R>("MistralOcrResponse", field("pages", &R::pages));
}

}  // namespace tomeweave::pdf::mistral_ocr
