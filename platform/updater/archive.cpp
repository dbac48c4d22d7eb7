/*
 * Unpacks an update archive held wholly in memory. gunzip inflates the compressed bytes, and
 * single_file_of_tar walks a tar in 512-byte blocks and copies out its one regular file. Both
 * report failure as text and return no partial result. A tar header must pass its checksum before
 * its size and type are used.
 */
#include "platform/updater/archive.h"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <optional>

namespace platform::updater {

tl::expected<std::string, std::string> gunzip(std::string_view data, std::uint64_t max_bytes) {
  z_stream z{};
  // 16 + MAX_WBITS: a gzip wrapper, not a raw zlib stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    return tl::unexpected(std::string("cannot start decompression"));
  }
  std::string out;
  std::array<unsigned char, 64 * 1024> buffer{};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Each round offers inflate an empty buffer, while z itself keeps the place in the input. Only
  // the stream's end mark ends the loop normally, and by then zlib has checked the gzip trailer.
  while (rc != Z_STREAM_END) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // z.msg can be null, as with Z_BUF_ERROR, which means no progress was possible; since the
      // output buffer is fresh, the input must have run out.
      const std::string why =
          z.msg != nullptr ? z.msg : (rc == Z_BUF_ERROR ? "truncated stream" : "corrupt stream");
      inflateEnd(&z);
      return tl::unexpected(fmt::format("the update archive does not decompress: {}", why));
    }
    const std::size_t produced = buffer.size() - z.avail_out;
    // Tested before the append, so out never exceeds max_bytes, however far a small input expands.
    // Output of exactly max_bytes passes.
    if (out.size() + produced > max_bytes) {
      inflateEnd(&z);
      return tl::unexpected(
          fmt::format("the update archive decompresses to more than {} bytes", max_bytes));
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), produced);
    if (rc == Z_OK && z.avail_in == 0 && produced == 0) {
      inflateEnd(&z);
      return tl::unexpected(
          std::string("the update archive does not decompress: truncated stream"));
    }
  }
  inflateEnd(&z);
  return out;
}

namespace {

constexpr std::size_t kBlock = 512;

// Tar numbers are octal text, or base-256 when the first byte has its high bit set.
std::optional<std::uint64_t> tar_number(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    // The first byte gives its low seven bits and each later byte eight more, so 80 00 02 00 reads
    // as 512.
    std::uint64_t value = static_cast<unsigned char>(field[0]) & 0x7F;
    for (std::size_t i = 1; i < field.size(); ++i) {
      // Checked before the shift, which would otherwise drop the top bits unnoticed.
      if (value > (UINT64_MAX >> 8)) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(field[i]);
    }
    return value;
  }
  // Octal text may have leading spaces and end in spaces or NULs: "00000001750" followed by NUL is
  // 512 + 448 + 40 = 1000. A field without digits, or with anything else after them, gives
  // nullopt.
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  bool any = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < field.size(); ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  if (!any) return std::nullopt;
  return value;
}

bool checksum_holds(std::string_view header) {
  auto stored = tar_number(header.substr(148, 8));
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The checksum field itself counts as eight spaces, as tar defines the sum. The other bytes
    // are added unsigned, since a signed char would subtract for values from 80 hex up.
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  }
  return sum == *stored;
}

}  // namespace

tl::expected<std::string, std::string> single_file_of_tar(std::string_view tar) {
  std::optional<std::string> file;
  std::size_t at = 0;
  while (true) {
    // An archive that stops right after a fully padded entry, without an all-zero block, also ends
    // here as cut short.
    if (at + kBlock > tar.size()) {
      return tl::unexpected(std::string("the update archive is cut short"));
    }
    const std::string_view header = tar.substr(at, kBlock);
    if (header.find_first_not_of('\0') == std::string_view::npos) break;  // end of archive
    if (!checksum_holds(header)) {
      return tl::unexpected(std::string("the update archive is not a valid tar file"));
    }
    auto size = tar_number(header.substr(124, 12));
    if (!size) return tl::unexpected(std::string("the update archive is not a valid tar file"));
    const std::size_t data_at = at + kBlock;
    // Compared with what is left, because data_at + size could wrap for a huge size field. It also
    // bounds size for the rounding further down.
    if (*size > tar.size() - data_at) {
      return tl::unexpected(std::string("the update archive is cut short"));
    }
    const char type = header[156];
    // '0' and NUL mark a regular file and '7' a contiguous one, read the same way. Below, '5' is a
    // directory, 'x' and 'g' are pax headers, and 'L' and 'K' are GNU long names; their data is
    // skipped by size.
    if (type == '0' || type == '\0' || type == '7') {
      if (file) return tl::unexpected(std::string("the update archive holds more than one file"));
      file = std::string(tar.substr(data_at, static_cast<std::size_t>(*size)));
    } else if (type != '5' && type != 'x' && type != 'g' && type != 'L' && type != 'K') {
      return tl::unexpected(
          fmt::format("the update archive holds an entry of unsupported type '{}'", type));
    }
    // Rounds up to whole blocks: 1000 gives 1511 / 512 * 512 = 1024, and 0 stays 0.
    const std::uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    if (padded > tar.size() - data_at) {
      // The last file's padding may be missing; there is nothing after it to read then.
      break;
    }
    at = data_at + static_cast<std::size_t>(padded);
  }
  if (!file) return tl::unexpected(std::string("the update archive holds no file"));
  return std::move(*file);
}

}  // namespace platform::updater
