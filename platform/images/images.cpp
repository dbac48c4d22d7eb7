#include "platform/images/images.h"

#include <fmt/format.h>
#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#include "platform/handle/handle.h"

namespace platform::images {
namespace {

using Bytes = std::span<const std::uint8_t>;

bool starts_with(Bytes bytes, std::string_view magic, std::size_t offset = 0) {
  if (bytes.size() < offset + magic.size()) return false;
  return std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

[[nodiscard]] tl::expected<void, std::string> check_size(std::uint64_t width, std::uint64_t height,
                                                         std::uint64_t max_pixels) {
  if (width == 0 || height == 0) return tl::unexpected(std::string("image has no pixels"));
  if (width * height > max_pixels) {
    return tl::unexpected(fmt::format("image of {}x{} pixels exceeds the limit of {} pixels", width,
                                      height, max_pixels));
  }
  return {};
}

// `size` bytes of `fill` in the memory of `storage`, which has the pages of an earlier image
// when the caller handed them back, so they are not mapped and faulted in once more.
std::vector<std::uint8_t> pixel_buffer(std::vector<std::uint8_t> storage, std::size_t size,
                                       std::uint8_t fill = 0) {
  storage.assign(size, fill);
  return storage;
}

// `size` bytes in the memory of `storage`, for a decoder that writes every one of them or fails:
// what an earlier image left there is overwritten, so only bytes the storage never held are set.
std::vector<std::uint8_t> overwritten_buffer(std::vector<std::uint8_t> storage, std::size_t size) {
  storage.resize(size);
  return storage;
}

RgbImage flatten_rgba(std::uint32_t width, std::uint32_t height,
                      const std::vector<std::uint8_t>& rgba, std::vector<std::uint8_t> storage) {
  std::size_t pixels = static_cast<std::size_t>(width) * height;
  RgbImage out{width, height, pixel_buffer(std::move(storage), pixels * 3)};
  for (std::size_t i = 0; i < pixels; ++i) {
    unsigned alpha = rgba[i * 4 + 3];
    for (std::size_t c = 0; c < 3; ++c) {
      unsigned value = rgba[i * 4 + c];
      out.pixels[i * 3 + c] =
          static_cast<std::uint8_t>((value * alpha + 255u * (255u - alpha) + 127u) / 255u);
    }
  }
  return out;
}

// What the header of a still WebP within the pixel cap says; an error for any other.
[[nodiscard]] tl::expected<WebPBitstreamFeatures, std::string> still_webp(
    Bytes bytes, std::uint64_t max_pixels) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    return tl::unexpected(std::string("invalid WebP data"));
  }
  if (features.has_animation) return tl::unexpected(std::string("animated WebP is not supported"));
  if (auto ok = check_size(static_cast<std::uint64_t>(features.width),
                           static_cast<std::uint64_t>(features.height), max_pixels);
      !ok) {
    return tl::unexpected(ok.error());
  }
  return features;
}

[[nodiscard]] tl::expected<RgbImage, std::string> decode_webp(Bytes bytes, std::uint64_t max_pixels,
                                                              std::vector<std::uint8_t> storage) {
  auto header = still_webp(bytes, max_pixels);
  if (!header) return tl::unexpected(header.error());
  const WebPBitstreamFeatures& features = *header;
  auto width = static_cast<std::uint32_t>(features.width);
  auto height = static_cast<std::uint32_t>(features.height);
  std::size_t pixels = static_cast<std::size_t>(width) * height;
  if (features.has_alpha) {
    std::vector<std::uint8_t> rgba(pixels * 4);
    if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), rgba.data(), rgba.size(),
                           static_cast<int>(width * 4)) == nullptr) {
      return tl::unexpected(std::string("WebP decoding failed"));
    }
    return flatten_rgba(width, height, rgba, std::move(storage));
  }
  RgbImage out{width, height, pixel_buffer(std::move(storage), pixels * 3)};
  if (WebPDecodeRGBInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(),
                        static_cast<int>(width * 3)) == nullptr) {
    return tl::unexpected(std::string("WebP decoding failed"));
  }
  return out;
}

// tjhandle is an untyped pointer.
using JpegCodec = handle::Owned<void, &tjDestroy>;
using JpegBuffer = handle::Owned<unsigned char, &tjFree>;

[[nodiscard]] tl::expected<RgbImage, std::string> decode_jpeg(Bytes bytes, std::uint64_t max_pixels,
                                                              std::vector<std::uint8_t> storage) {
  JpegCodec decoder(tjInitDecompress());
  if (!decoder) return tl::unexpected(std::string(tjGetErrorStr2(nullptr)));
  tjhandle tj = decoder.get();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  // The turbojpeg API takes a non-const buffer it never writes.
  auto* data = const_cast<unsigned char*>(bytes.data());
  if (tjDecompressHeader3(tj, data, bytes.size(), &width, &height, &subsampling, &colorspace) !=
      0) {
    return tl::unexpected(std::string(tjGetErrorStr2(tj)));
  }
  if (auto ok = check_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                           max_pixels);
      !ok) {
    return tl::unexpected(ok.error());
  }
  RgbImage out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
               pixel_buffer(std::move(storage), static_cast<std::size_t>(width) *
                                                    static_cast<std::size_t>(height) * 3)};
  if (tjDecompress2(tj, data, bytes.size(), out.pixels.data(), width, 0, height, TJPF_RGB, 0) !=
          0 &&
      tjGetErrorCode(tj) != TJERR_WARNING) {
    return tl::unexpected(std::string(tjGetErrorStr2(tj)));
  }
  return out;
}

// The reader's state behind a png_image; releasing it twice (libpng also does so when a read
// ends) is harmless.
using PngReading = handle::Owned<png_image, &png_image_free>;

[[nodiscard]] tl::expected<RgbImage, std::string> decode_png(Bytes bytes, std::uint64_t max_pixels,
                                                             std::vector<std::uint8_t> storage) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    return tl::unexpected(std::string(image.message));
  }
  PngReading reading(&image);
  if (auto ok = check_size(image.width, image.height, max_pixels); !ok) {
    return tl::unexpected(ok.error());
  }
  image.format = PNG_FORMAT_RGB;
  RgbImage out{image.width, image.height, pixel_buffer(std::move(storage), PNG_IMAGE_SIZE(image))};
  png_color white{255, 255, 255};
  if (png_image_finish_read(&image, &white, out.pixels.data(), 0, nullptr) == 0) {
    return tl::unexpected(std::string(image.message));
  }
  return out;
}

struct GifSource {
  Bytes bytes;
  std::size_t offset = 0;
};

int read_gif(GifFileType* gif, GifByteType* buffer, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  std::size_t available = source->bytes.size() - source->offset;
  std::size_t n = std::min(available, static_cast<std::size_t>(std::max(length, 0)));
  std::memcpy(buffer, source->bytes.data() + source->offset, n);
  source->offset += n;
  return static_cast<int>(n);
}

void close_gif(GifFileType* gif) noexcept {
  int error = 0;
  DGifCloseFile(gif, &error);
}
using GifFile = handle::Owned<GifFileType, &close_gif>;

// giflib has no text for some codes (a GIF_ERROR with no error recorded among them).
std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  return text != nullptr ? std::string(text) : fmt::format("GIF decoding failed (error {})", code);
}

// Only the first frame is decoded: an animation with thousands of frames costs no more.
[[nodiscard]] tl::expected<RgbImage, std::string> decode_gif(Bytes bytes, std::uint64_t max_pixels,
                                                             std::vector<std::uint8_t> storage) {
  GifSource source{bytes};
  int error = 0;
  GifFile gif(DGifOpen(&source, read_gif, &error));
  if (!gif) return tl::unexpected(gif_error(error));
  auto fail = [&]() { return tl::unexpected(gif_error(gif->Error)); };

  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return fail();
    if (record == TERMINATE_RECORD_TYPE) return tl::unexpected(std::string("GIF has no image"));
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* extension = nullptr;
      if (DGifGetExtension(gif.get(), &code, &extension) == GIF_ERROR) return fail();
      if (code == GRAPHICS_EXT_FUNC_CODE && extension != nullptr && extension[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(extension[0], extension + 1, &gcb) == GIF_OK) {
          transparent = gcb.TransparentColor;
        }
      }
      while (extension != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &extension) == GIF_ERROR) return fail();
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return fail();
    const GifImageDesc& desc = gif->Image;
    auto canvas_w = static_cast<std::uint64_t>(gif->SWidth > 0 ? gif->SWidth : desc.Width);
    auto canvas_h = static_cast<std::uint64_t>(gif->SHeight > 0 ? gif->SHeight : desc.Height);
    if (auto ok = check_size(canvas_w, canvas_h, max_pixels); !ok)
      return tl::unexpected(ok.error());
    if (desc.Width <= 0 || desc.Height <= 0)
      return tl::unexpected(std::string("image has no pixels"));
    if (auto ok = check_size(static_cast<std::uint64_t>(desc.Width),
                             static_cast<std::uint64_t>(desc.Height), max_pixels);
        !ok) {
      return tl::unexpected(ok.error());
    }
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) return tl::unexpected(std::string("GIF has no colour map"));

    RgbImage out{
        static_cast<std::uint32_t>(canvas_w), static_cast<std::uint32_t>(canvas_h),
        pixel_buffer(std::move(storage), static_cast<std::size_t>(canvas_w * canvas_h * 3), 255)};
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    std::vector<int> rows;
    if (desc.Interlace) {
      for (int start : {0, 4, 2, 1}) {
        int step = start == 0 ? 8 : (start == 4 ? 8 : (start == 2 ? 4 : 2));
        for (int y = start; y < desc.Height; y += step) rows.push_back(y);
      }
    } else {
      for (int y = 0; y < desc.Height; ++y) rows.push_back(y);
    }
    for (int y : rows) {
      if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) return fail();
      std::int64_t cy = static_cast<std::int64_t>(desc.Top) + y;
      if (cy < 0 || static_cast<std::uint64_t>(cy) >= canvas_h) continue;
      for (int x = 0; x < desc.Width; ++x) {
        std::int64_t cx = static_cast<std::int64_t>(desc.Left) + x;
        if (cx < 0 || static_cast<std::uint64_t>(cx) >= canvas_w) continue;
        int index = line[static_cast<std::size_t>(x)];
        if (index == transparent) continue;
        if (index >= map->ColorCount) index = 0;
        const GifColorType& color = map->Colors[index];
        std::size_t at =
            (static_cast<std::size_t>(cy) * canvas_w + static_cast<std::size_t>(cx)) * 3;
        out.pixels[at] = color.Red;
        out.pixels[at + 1] = color.Green;
        out.pixels[at + 2] = color.Blue;
      }
    }
    return out;
  }
}

// ---- signatures and the sizes headers announce ----

std::uint64_t be32(Bytes bytes, std::size_t at) {
  return std::uint64_t{bytes[at]} << 24 | std::uint64_t{bytes[at + 1]} << 16 |
         std::uint64_t{bytes[at + 2]} << 8 | bytes[at + 3];
}
std::uint64_t le16(Bytes bytes, std::size_t at) {
  return std::uint64_t{bytes[at]} | std::uint64_t{bytes[at + 1]} << 8;
}
// A signed 32-bit field: a bottom-up bitmap has a negative height.
std::uint64_t le32_magnitude(Bytes bytes, std::size_t at) {
  auto v = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(le16(bytes, at) | le16(bytes, at + 2) << 16));
  return static_cast<std::uint64_t>(v < 0 ? -static_cast<std::int64_t>(v) : v);
}

bool is_jpeg(Bytes bytes) { return starts_with(bytes, "\xFF\xD8\xFF"); }
bool is_png(Bytes bytes) { return starts_with(bytes, "\x89PNG"); }
bool is_gif(Bytes bytes) { return starts_with(bytes, "GIF"); }
bool is_webp(Bytes bytes) { return starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8); }
bool is_bmp(Bytes bytes) { return starts_with(bytes, "BM"); }

std::optional<Size> jpeg_size(Bytes bytes) {
  JpegCodec decoder(tjInitDecompress());
  if (!decoder) return std::nullopt;
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  // The turbojpeg API takes a non-const buffer it never writes.
  if (tjDecompressHeader3(decoder.get(), const_cast<unsigned char*>(bytes.data()), bytes.size(), &w,
                          &h, &subsampling, &colorspace) != 0) {
    return std::nullopt;
  }
  return Size{static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)};
}
std::optional<Size> png_size(Bytes bytes) {
  if (bytes.size() < 24) return std::nullopt;
  return Size{be32(bytes, 16), be32(bytes, 20)};
}
std::optional<Size> gif_size(Bytes bytes) {
  if (bytes.size() < 10) return std::nullopt;
  return Size{le16(bytes, 6), le16(bytes, 8)};
}
std::optional<Size> webp_size(Bytes bytes) {
  int w = 0, h = 0;
  if (WebPGetInfo(bytes.data(), bytes.size(), &w, &h) == 0) return std::nullopt;
  return Size{static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)};
}
std::optional<Size> bmp_size(Bytes bytes) {
  if (bytes.size() < 26) return std::nullopt;
  return Size{le32_magnitude(bytes, 18), le32_magnitude(bytes, 22)};
}

// ---- the table ----

constexpr std::string_view kJpegTypes[] = {"image/jpg"};
constexpr std::string_view kJpegExtensions[] = {"jpeg"};

// Books hold the formats every reading system shows. WebP is one too, but the older readers
// that books from here go to do not show it, so it becomes a JPEG. BMP is no format of books
// and nothing here decodes it: a bitmap is left out.
constexpr FormatInfo kFormats[] = {
    {.format = Format::Jpeg,
     .media_type = "image/jpeg",
     .extension = "jpg",
     .other_media_types = kJpegTypes,
     .other_extensions = kJpegExtensions,
     .holding = Holding::AsIs,
     .core = true,
     .compressed = true,
     .signature = is_jpeg,
     .announced_size = jpeg_size,
     .decode = decode_jpeg},
    {.format = Format::Png,
     .media_type = "image/png",
     .extension = "png",
     .other_media_types = {},
     .other_extensions = {},
     .holding = Holding::AsIs,
     .core = true,
     .compressed = true,
     .signature = is_png,
     .announced_size = png_size,
     .decode = decode_png},
    {.format = Format::Gif,
     .media_type = "image/gif",
     .extension = "gif",
     .other_media_types = {},
     .other_extensions = {},
     .holding = Holding::AsIs,
     .core = true,
     .compressed = true,
     .signature = is_gif,
     .announced_size = gif_size,
     .decode = decode_gif},
    {.format = Format::Webp,
     .media_type = "image/webp",
     .extension = "webp",
     .other_media_types = {},
     .other_extensions = {},
     .holding = Holding::AsJpeg,
     .core = true,
     .compressed = true,
     .signature = is_webp,
     .announced_size = webp_size,
     .decode = decode_webp},
    {.format = Format::Bmp,
     .media_type = "image/bmp",
     .extension = "bmp",
     .other_media_types = {},
     .other_extensions = {},
     .holding = Holding::Never,
     .core = false,
     .compressed = false,
     .signature = is_bmp,
     .announced_size = bmp_size,
     .decode = nullptr},
    {.format = Format::Svg,
     .media_type = "image/svg+xml",
     .extension = "svg",
     .other_media_types = {},
     .other_extensions = {},
     .holding = Holding::AsIs,
     .core = true,
     .compressed = false,
     .signature = nullptr,
     .announced_size = nullptr,
     .decode = nullptr},
};

constexpr bool in_format_order() {
  for (std::size_t i = 0; i < std::size(kFormats); ++i) {
    if (static_cast<std::size_t>(kFormats[i].format) != i) return false;
  }
  return true;
}
static_assert(in_format_order(), "info() finds a format's row by its position");

}  // namespace

std::span<const FormatInfo> formats() { return kFormats; }

const FormatInfo& info(Format format) { return kFormats[static_cast<std::size_t>(format)]; }

std::optional<Format> sniff(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  for (const FormatInfo& row : kFormats) {
    if (row.signature != nullptr && row.signature(bytes)) return row.format;
  }
  return std::nullopt;
}

std::optional<Format> sniff(std::string_view bytes) {
  return sniff(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<Format> format_of_media_type(std::string_view media_type) {
  for (const FormatInfo& row : kFormats) {
    if (row.media_type == media_type ||
        std::find(row.other_media_types.begin(), row.other_media_types.end(), media_type) !=
            row.other_media_types.end()) {
      return row.format;
    }
  }
  return std::nullopt;
}

std::optional<Format> format_of_extension(std::string_view extension) {
  for (const FormatInfo& row : kFormats) {
    if (row.extension == extension ||
        std::find(row.other_extensions.begin(), row.other_extensions.end(), extension) !=
            row.other_extensions.end()) {
      return row.format;
    }
  }
  return std::nullopt;
}

std::string_view media_type(Format format) { return info(format).media_type; }

std::string_view extension(Format format) { return info(format).extension; }

namespace {
std::atomic<std::uint64_t> g_decodes{0};
}  // namespace

std::uint64_t decode_count() { return g_decodes.load(std::memory_order_relaxed); }

tl::expected<RgbImage, std::string> decode(std::span<const std::uint8_t> bytes,
                                           std::uint64_t max_pixels,
                                           std::vector<std::uint8_t> storage) {
  g_decodes.fetch_add(1, std::memory_order_relaxed);
  std::optional<Format> format = sniff(bytes);
  if (!format) return tl::unexpected(std::string("unrecognised image format"));
  const FormatInfo& row = info(*format);
  if (row.decode == nullptr) {
    return tl::unexpected(fmt::format("unsupported image format {}", row.media_type));
  }
  return row.decode(bytes, max_pixels, std::move(storage));
}

bool is_opaque_webp(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features;
  return sniff(bytes) == Format::Webp &&
         WebPGetFeatures(bytes.data(), bytes.size(), &features) == VP8_STATUS_OK &&
         features.has_alpha == 0 && features.has_animation == 0;
}

tl::expected<YuvImage, std::string> decode_yuv420(std::span<const std::uint8_t> bytes,
                                                  std::uint64_t max_pixels,
                                                  std::vector<std::uint8_t> storage) {
  g_decodes.fetch_add(1, std::memory_order_relaxed);
  if (sniff(bytes) != Format::Webp) return tl::unexpected(std::string("invalid WebP data"));
  auto header = still_webp(bytes, max_pixels);
  if (!header) return tl::unexpected(header.error());
  const WebPBitstreamFeatures& features = *header;
  // Its planes would drop the transparency, which decode() flattens onto white.
  if (features.has_alpha) return tl::unexpected(std::string("WebP with transparency"));
  YuvImage out{
      static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height), {}};
  const std::size_t luma = out.luma_size();
  const std::size_t chroma = out.chroma_size();
  out.planes = overwritten_buffer(std::move(storage), luma + 2 * chroma);
  std::uint8_t* const y = out.planes.data();
  if (WebPDecodeYUVInto(bytes.data(), bytes.size(), y, luma, static_cast<int>(out.luma_stride()),
                        y + luma, chroma, static_cast<int>(out.chroma_stride()), y + luma + chroma,
                        chroma, static_cast<int>(out.chroma_stride())) == nullptr) {
    return tl::unexpected(std::string("WebP decoding failed"));
  }
  // WebP's planes span the video range (luma 16-235, colour 16-240) where a JPEG's span all 256
  // values: taken as they are, every colour would come out washed out.
  static const auto kRanges = [] {
    std::array<std::array<std::uint8_t, 256>, 2> ranges{};
    for (int v = 0; v < 256; ++v) {
      ranges[0][static_cast<std::size_t>(v)] =
          static_cast<std::uint8_t>(std::clamp((v - 16) * 255.0 / 219.0 + 0.5, 0.0, 255.0));
      ranges[1][static_cast<std::size_t>(v)] =
          static_cast<std::uint8_t>(std::clamp((v - 128) * 255.0 / 224.0 + 128.5, 0.0, 255.0));
    }
    return ranges;
  }();
  const auto pad = [&](std::uint8_t* plane, const std::array<std::uint8_t, 256>& range,
                       std::size_t width, std::size_t height, std::size_t stride,
                       std::size_t rows) {
    for (std::size_t r = 0; r < height; ++r) {
      std::uint8_t* row = plane + r * stride;
      for (std::size_t x = 0; x < width; ++x) row[x] = range[row[x]];
      std::fill(row + width, row + stride, row[width - 1]);
    }
    for (std::size_t r = height; r < rows; ++r) {
      std::copy_n(plane + (height - 1) * stride, stride, plane + r * stride);
    }
  };
  const std::size_t colour_width = (out.width + 1) / 2;
  const std::size_t colour_height = (out.height + 1) / 2;
  pad(y, kRanges[0], out.width, out.height, out.luma_stride(), out.luma_rows());
  for (std::uint8_t* colour : {y + luma, y + luma + chroma}) {
    pad(colour, kRanges[1], colour_width, colour_height, out.chroma_stride(), out.chroma_rows());
  }
  return out;
}

tl::expected<void, std::string> check_dimensions(std::span<const std::uint8_t> bytes,
                                                 std::uint64_t max_pixels) {
  auto format = sniff(bytes);
  if (!format || info(*format).announced_size == nullptr) return {};
  auto size = info(*format).announced_size(bytes);
  if (!size || size->width == 0 || size->height == 0) return {};
  return check_size(size->width, size->height, max_pixels);
}

tl::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbImage& image,
                                                                 int quality) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    return tl::unexpected(std::string("image has no pixels"));
  }
  JpegCodec encoder(tjInitCompress());
  if (!encoder) return tl::unexpected(std::string(tjGetErrorStr2(nullptr)));
  JpegBuffer jpeg;
  unsigned long size = 0;
  if (tjCompress2(encoder.get(), image.pixels.data(), static_cast<int>(image.width), 0,
                  static_cast<int>(image.height), TJPF_RGB, handle::out(jpeg), &size, TJSAMP_420,
                  quality, 0) != 0) {
    return tl::unexpected(std::string(tjGetErrorStr2(encoder.get())));
  }
  return std::vector<std::uint8_t>(jpeg.get(), jpeg.get() + size);
}

tl::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const YuvImage& image,
                                                                 int quality) {
  const std::size_t luma = image.luma_size();
  const std::size_t chroma = image.chroma_size();
  if (image.width == 0 || image.height == 0 || image.planes.size() != luma + 2 * chroma) {
    return tl::unexpected(std::string("image has no pixels"));
  }
  JpegCodec encoder(tjInitCompress());
  if (!encoder) return tl::unexpected(std::string(tjGetErrorStr2(nullptr)));
  const unsigned char* planes[3] = {image.planes.data(), image.planes.data() + luma,
                                    image.planes.data() + luma + chroma};
  const int strides[3] = {static_cast<int>(image.luma_stride()),
                          static_cast<int>(image.chroma_stride()),
                          static_cast<int>(image.chroma_stride())};
  JpegBuffer jpeg;
  unsigned long size = 0;
  if (tjCompressFromYUVPlanes(encoder.get(), planes, static_cast<int>(image.width), strides,
                              static_cast<int>(image.height), TJSAMP_420, handle::out(jpeg), &size,
                              quality, 0) != 0) {
    return tl::unexpected(std::string(tjGetErrorStr2(encoder.get())));
  }
  return std::vector<std::uint8_t>(jpeg.get(), jpeg.get() + size);
}

}  // namespace platform::images
