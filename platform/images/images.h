#pragma once
// Image decoding and JPEG encoding for bytes that come from outside (web pages, OCR output).
// Every decoder reads the dimensions first and refuses images above a pixel cap, so a tiny
// file that claims to be huge cannot exhaust memory.

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::images {

enum class Format { Jpeg, Png, Gif, Webp, Bmp };

// The one place that tells an image's format by its first bytes: "BM", "GIF", 0x89 "PNG",
// 0xFF 0xD8 0xFF, or "RIFF" with "WEBP" at bytes 8 to 11. Nothing for fewer than 4 bytes or
// another start.
std::optional<Format> sniff(std::span<const std::uint8_t> bytes);
std::optional<Format> sniff(std::string_view bytes);
std::string_view media_type(Format format);  // "image/jpeg", ...
std::string_view extension(Format format);   // "jpg", "png", "gif", "webp", "bmp"

// 40 megapixels: well above any photo a page or a PDF page carries.
constexpr std::uint64_t kDefaultMaxPixels = 40'000'000;

// 8-bit RGB, rows top to bottom; transparency is already flattened onto white.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Decodes WebP, JPEG, PNG or GIF (the first frame) as recognised from the bytes. `storage`, the
// pixels of an image decoded before and handed back, is reused for the new image's pixels: a
// job that decodes picture after picture then maps and faults in their pages once, not for each
// picture at about the cost of decoding it.
[[nodiscard]] tl::expected<RgbImage, std::string> decode(
    std::span<const std::uint8_t> bytes, std::uint64_t max_pixels = kDefaultMaxPixels,
    std::vector<std::uint8_t> storage = {});

// 8-bit Y'CbCr over the full range of values, as JPEG compresses it, with the colour at half the
// width and height (4:2:0) as lossy WebP stores it: the luma plane, then the blue and the red
// difference planes. Each plane goes on past the picture to whole blocks of 16 luma or 8 colour
// samples, with copies of its last column and row: the compressor reads those, and anything else
// there bleeds into the picture's edge.
struct YuvImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> planes;
  std::uint32_t luma_stride() const { return (width + 15) / 16 * 16; }
  std::uint32_t luma_rows() const { return (height + 15) / 16 * 16; }
  std::uint32_t chroma_stride() const { return luma_stride() / 2; }
  std::uint32_t chroma_rows() const { return luma_rows() / 2; }
  std::size_t luma_size() const { return std::size_t{luma_stride()} * luma_rows(); }
  std::size_t chroma_size() const { return std::size_t{chroma_stride()} * chroma_rows(); }
};

// A still WebP without transparency: the pictures decode_yuv420 takes.
bool is_opaque_webp(std::span<const std::uint8_t> bytes);

// An opaque WebP in its own planes. Made into a JPEG from them, it takes half the memory of its
// RGB pixels and no colour conversion either way. `storage` as for decode().
[[nodiscard]] tl::expected<YuvImage, std::string> decode_yuv420(
    std::span<const std::uint8_t> bytes, std::uint64_t max_pixels = kDefaultMaxPixels,
    std::vector<std::uint8_t> storage = {});

// How many pictures decode() and decode_yuv420() were asked for in this process: the work a
// conversion did on images, for diagnostics and for tests that a picture is decoded once however
// often it is used.
std::uint64_t decode_count();

// Reads only the dimensions a file announces and refuses one above the pixel cap, so a bomb is
// turned away before anything is decoded or stored. Bytes whose header cannot be read pass:
// they are no image this check can judge.
[[nodiscard]] tl::expected<void, std::string> check_dimensions(
    std::span<const std::uint8_t> bytes, std::uint64_t max_pixels = kDefaultMaxPixels);

[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(
    const RgbImage& image, int quality);
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(
    const YuvImage& image, int quality);

}  // namespace platform::images
