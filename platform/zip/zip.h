#pragma once
// A ZIP writer that sends each member to its sink as soon as it is added, so an archive never
// sits whole in memory: only the member being written and the central directory's few bytes
// per member are kept. Members are stored or deflated; names are UTF-8. No ZIP64: an archive
// that would need it (4 GiB, 65535 members) is refused.

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::zip {

enum class Method { Stored, Deflated };

class ZipWriter {
 public:
  // Takes every byte of the archive in order; false stops the writer with "write failed".
  using Sink = std::function<bool(std::span<const std::uint8_t>)>;

  // `dos_time` / `dos_date` stamp every member (MS-DOS form, local to the writer's caller).
  explicit ZipWriter(Sink sink, std::uint16_t dos_time = 0, std::uint16_t dos_date = 0x21);

  // A member's body as the archive stores it, with the checksum and size of its bytes.
  struct Packed {
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    std::uint16_t method = 0;
    std::vector<std::uint8_t> body;
  };
  // Compresses a member on its own, away from the writer: any thread may pack members at once
  // and the writer adds them in order.
  [[nodiscard]] static tl::expected<Packed, std::string> pack(std::span<const std::uint8_t> data,
                                                              Method method);
  [[nodiscard]] static tl::expected<Packed, std::string> pack(std::string_view text,
                                                              Method method) {
    return pack(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), method);
  }

  // A member with no extra field; the first failure sticks and every later call returns it.
  [[nodiscard]] tl::expected<void, std::string> add(std::string_view name,
                                                    std::span<const std::uint8_t> data,
                                                    Method method);
  [[nodiscard]] tl::expected<void, std::string> add(std::string_view name, const Packed& member);
  [[nodiscard]] tl::expected<void, std::string> add(std::string_view name, std::string_view text,
                                                    Method method) {
    return add(name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
               method);
  }
  // Writes the central directory; nothing can be added afterwards.
  [[nodiscard]] tl::expected<void, std::string> finish();

  std::uint64_t bytes_written() const { return offset_; }

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
    std::uint16_t method = 0;
  };

  [[nodiscard]] tl::expected<void, std::string> add_body(std::string_view name, std::uint32_t crc,
                                                         std::uint32_t size, std::uint16_t method,
                                                         std::span<const std::uint8_t> body);
  [[nodiscard]] tl::expected<void, std::string> emit(std::span<const std::uint8_t> bytes);
  [[nodiscard]] tl::expected<void, std::string> fail(std::string message);

  Sink sink_;
  std::uint16_t dos_time_;
  std::uint16_t dos_date_;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  std::string error_;
  bool finished_ = false;
};

// The current local time in the MS-DOS form ZIP headers carry: {time, date}.
std::pair<std::uint16_t, std::uint16_t> dos_now();

}  // namespace platform::zip
