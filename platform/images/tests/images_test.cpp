#include "platform/images/images.h"

#include <gtest/gtest.h>

#include "platform/images/tests/image_fixtures.h"

namespace platform::images {
namespace {

using testing::bytes_of;
using namespace std::string_view_literals;

TEST(ImagesTest, SniffsFormatsByMagicBytes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<Format> format;
  };
  const Case cases[] = {
      {testing::png(2, 2), Format::Png},
      {testing::gif(), Format::Gif},
      {testing::webp(2, 2), Format::Webp},
      {bytes_of("\xFF\xD8\xFF\xE0"sv), Format::Jpeg},
      {bytes_of("BM\0\0"sv), Format::Bmp},
      {bytes_of("GIF?"sv), Format::Gif},
      {bytes_of("\xFF\xD8\xFF"sv), std::nullopt},     // fewer than four bytes tell nothing
      {bytes_of("RIFF\0\0\0\0WEB"sv), std::nullopt},  // too short for the WEBP tag
      {bytes_of("RIFF\0\0\0\0WAVE"sv), std::nullopt},
      {bytes_of("<svg xmlns='http://www.w3.org/2000/svg'/>"sv), std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff(c.bytes), c.format);
}

TEST(ImagesTest, DecodesEveryFormatToRgb) {
  for (const auto& bytes : {testing::png(3, 2), testing::gif(), testing::webp(3, 2)}) {
    auto image = decode(bytes);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->pixels.size(), std::size_t{image->width} * image->height * 3);
  }
  auto gif = decode(testing::gif());
  ASSERT_TRUE(gif);
  EXPECT_EQ(gif->pixels, (std::vector<std::uint8_t>{0xFF, 0, 0}));
}

// Pixels decoded into the memory of an earlier image are those of a fresh buffer, whatever that
// memory held and whether it was larger or smaller.
TEST(ImagesTest, DecodesIntoHandedBackStorageAsIntoFreshMemory) {
  // A JPEG cut off in its scan decodes with a warning; its missing rows must not show old bytes.
  RgbImage noise{64, 64, std::vector<std::uint8_t>(64 * 64 * 3)};
  for (std::size_t i = 0; i < noise.pixels.size(); ++i) {
    noise.pixels[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  }
  auto truncated_jpeg = encode_jpeg(noise, 75).value();
  truncated_jpeg.resize(truncated_jpeg.size() * 2 / 3);
  // A GIF frame smaller than its canvas leaves the rest of the canvas white.
  auto framed_gif = testing::gif();
  framed_gif[6] = 2;
  const std::vector<std::uint8_t> pictures[] = {
      testing::png(3, 2),  testing::png(2, 2, 0),  testing::gif(), framed_gif,
      testing::webp(5, 3), testing::webp(2, 2, 0), truncated_jpeg};
  for (const auto& bytes : pictures) {
    auto fresh = decode(bytes);
    ASSERT_TRUE(fresh) << fresh.error();
    for (std::size_t size : {std::size_t{1}, fresh->pixels.size(), std::size_t{4096}}) {
      auto reused = decode(bytes, kDefaultMaxPixels, std::vector<std::uint8_t>(size, 0x5A));
      ASSERT_TRUE(reused) << reused.error();
      EXPECT_EQ(reused->width, fresh->width);
      EXPECT_EQ(reused->height, fresh->height);
      EXPECT_EQ(reused->pixels, fresh->pixels) << "storage of " << size << " bytes";
    }
  }
}

TEST(ImagesTest, FlattensTransparencyOntoWhite) {
  for (const auto& bytes : {testing::png(2, 2, 0), testing::webp(2, 2, 0)}) {
    auto image = decode(bytes);
    ASSERT_TRUE(image) << image.error();
    for (std::uint8_t v : image->pixels) EXPECT_EQ(v, 255);
  }
}

TEST(ImagesTest, JpegRoundTrip) {
  auto image = decode(testing::webp(16, 8));
  ASSERT_TRUE(image);
  auto jpeg = encode_jpeg(*image, 75);
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(sniff(*jpeg), Format::Jpeg);
  auto back = decode(*jpeg);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 16u);
  EXPECT_EQ(back->height, 8u);
}

// An opaque WebP made into a JPEG from its colour planes looks as one made from its RGB pixels,
// odd sizes (whose colour planes round up) included; reused storage changes nothing.
TEST(ImagesTest, OpaqueWebpGoesToJpegThroughItsColourPlanes) {
  for (auto [width, height] :
       {std::pair{16, 8}, std::pair{5, 3}, std::pair{1, 1}, std::pair{21, 13}}) {
    const auto bytes = testing::webp(width, height);
    ASSERT_TRUE(is_opaque_webp(bytes));
    auto planes = decode_yuv420(bytes);
    ASSERT_TRUE(planes) << planes.error();
    // Storage shorter than the planes, and longer, with what an earlier picture left in it.
    for (std::size_t held : {std::size_t{7}, planes->planes.size() + 7}) {
      auto reused = decode_yuv420(bytes, kDefaultMaxPixels, std::vector<std::uint8_t>(held, 0x5A));
      ASSERT_TRUE(reused) << reused.error();
      EXPECT_EQ(reused->planes, planes->planes) << held << " bytes held";
    }
    auto jpeg = encode_jpeg(*planes, 75);
    ASSERT_TRUE(jpeg) << jpeg.error();
    auto through_planes = decode(*jpeg);
    auto through_rgb = decode(encode_jpeg(decode(bytes).value(), 75).value());
    ASSERT_TRUE(through_planes && through_rgb);
    EXPECT_EQ(through_planes->width, static_cast<std::uint32_t>(width));
    EXPECT_EQ(through_planes->height, static_cast<std::uint32_t>(height));
    ASSERT_EQ(through_planes->pixels.size(), through_rgb->pixels.size());
    for (std::size_t i = 0; i < through_rgb->pixels.size(); ++i) {
      EXPECT_NEAR(through_planes->pixels[i], through_rgb->pixels[i], 2) << "byte " << i;
    }
  }
  // Transparency has no plane to go in, and what is no WebP has no planes at all.
  auto truncated = testing::webp(8, 8);
  truncated.resize(20);
  for (const auto& bytes : {testing::webp(2, 2, 0), testing::png(2, 2), truncated}) {
    EXPECT_FALSE(is_opaque_webp(bytes));
    EXPECT_FALSE(decode_yuv420(bytes));
  }
  auto capped = decode_yuv420(testing::webp(100, 100), 0);
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().find("exceeds the limit"), std::string::npos) << capped.error();
  EXPECT_FALSE(encode_jpeg(YuvImage{4, 4, std::vector<std::uint8_t>(3)}, 75));
}

TEST(ImagesTest, RefusesImagesAboveThePixelCap) {
  for (const auto& bytes : {testing::png(100, 100), testing::webp(100, 100), testing::gif()}) {
    auto image = decode(bytes, 0);
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().find("exceeds the limit"), std::string::npos) << image.error();
  }
  // A GIF header claiming a 65535x65535 canvas is refused before any pixel buffer exists.
  auto huge = testing::gif();
  huge[6] = huge[7] = huge[8] = huge[9] = 0xFF;
  EXPECT_FALSE(decode(huge));
}

TEST(ImagesTest, RejectsGarbageAndTruncatedData) {
  auto truncated_png = testing::png(8, 8);
  truncated_png.resize(truncated_png.size() / 2);
  auto truncated_webp = testing::webp(8, 8);
  truncated_webp.resize(20);
  // A GIF whose decoder fails without recording an error code: there is no text for it.
  const std::vector<std::uint8_t> unnamed_gif_error{
      0x47, 0x49, 0x46, 0x38, 0x42, 0x4D, 0xBF, 0x00, 0x00, 0x00, 0x9B, 0x6F, 0x37,
      0x21, 0x31, 0x31, 0x43, 0x43, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
      0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xB0, 0xD3, 0xEE, 0xEE, 0xEE,
      0xEE, 0xEE, 0xEE, 0x24, 0xEE, 0xEE, 0x43, 0xFF, 0x04, 0x43, 0x43, 0x43, 0x43,
      0x43, 0x43, 0x43, 0x2C, 0x2C, 0x2C, 0x2C, 0x01, 0x01, 0x2C, 0x2C, 0x2C, 0x01,
      0xF9, 0x01, 0x01, 0x00, 0x01, 0xF8, 0x01, 0x01, 0x01, 0x01, 0x01, 0x47};
  for (const auto& bytes :
       {bytes_of("not an image"sv), bytes_of("\xFF\xD8\xFF garbage"sv), bytes_of("BM\x10\0\0\0"sv),
        truncated_png, truncated_webp, unnamed_gif_error}) {
    EXPECT_FALSE(decode(bytes));
  }
}

}  // namespace
}  // namespace platform::images
