#pragma once
// The version a program says it is, carried inside the program file as an ELF note. The release
// archive's signature covers the program's every byte, so the note is as trustworthy as the
// signature, and an older release that is offered under a newer version number gives itself
// away: its note, signed long ago, still names the older version.
//
// A build places the note with
//
//   [[gnu::used, gnu::section(".note.tomeweave.version")]] alignas(4) constexpr auto kVersionNote =
//       platform::updater::version_note("1.0.4");
//
// and `readelf -n` shows it.

#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::updater {

inline constexpr std::string_view kVersionNoteOwner = "Tomeweave";
inline constexpr std::uint32_t kVersionNoteType = 1;

// An ELF note as the linker lays it out: three 4-byte words, then the owner's name and the
// description (the version text), each ended by a NUL and padded to 4 bytes.
template <std::size_t Length>
struct VersionNote {
  static constexpr std::size_t kNameSize = kVersionNoteOwner.size() + 1;
  static constexpr std::size_t kDescSize = Length + 1;
  std::uint32_t name_size = kNameSize;
  std::uint32_t desc_size = kDescSize;
  std::uint32_t type = kVersionNoteType;
  std::array<char, (kNameSize + 3) / 4 * 4> name{};
  std::array<char, (kDescSize + 3) / 4 * 4> desc{};
};

template <std::size_t N>
constexpr VersionNote<N - 1> version_note(const char (&version)[N]) {
  VersionNote<N - 1> note;
  for (std::size_t i = 0; i < kVersionNoteOwner.size(); ++i) note.name[i] = kVersionNoteOwner[i];
  for (std::size_t i = 0; i + 1 < N; ++i) note.desc[i] = version[i];
  return note;
}

// The version named by the program file's note; fails for a file that is not a 64-bit
// little-endian ELF file, that carries no such note, or that carries two that differ.
[[nodiscard]] tl::expected<std::string, std::string> embedded_version(std::string_view program);

}  // namespace platform::updater
