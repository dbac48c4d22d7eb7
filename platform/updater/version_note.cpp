#include "platform/updater/version_note.h"

#include <elf.h>

#include <cstring>
#include <optional>

namespace platform::updater {
namespace {

template <typename T>
std::optional<T> read_at(std::string_view bytes, std::uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

std::uint64_t padded(std::uint64_t size) { return (size + 3) / 4 * 4; }

// The versions named by the notes of one SHT_NOTE section's bytes.
bool scan_notes(std::string_view notes, std::optional<std::string>& found, bool& conflict) {
  std::uint64_t at = 0;
  while (at < notes.size()) {
    auto header = read_at<Elf64_Nhdr>(notes, at);
    if (!header) return false;
    const std::uint64_t name_at = at + sizeof(Elf64_Nhdr);
    const std::uint64_t desc_at = name_at + padded(header->n_namesz);
    const std::uint64_t end = desc_at + padded(header->n_descsz);
    if (end > notes.size()) return false;
    const std::string_view name = notes.substr(name_at, header->n_namesz);
    if (header->n_type == kVersionNoteType && name.size() == kVersionNoteOwner.size() + 1 &&
        name.substr(0, kVersionNoteOwner.size()) == kVersionNoteOwner && name.back() == '\0') {
      std::string_view desc = notes.substr(desc_at, header->n_descsz);
      desc = desc.substr(0, desc.find('\0'));
      if (found && *found != desc) conflict = true;
      found = std::string(desc);
    }
    at = end;
  }
  return true;
}

}  // namespace

tl::expected<std::string, std::string> embedded_version(std::string_view program) {
  const auto not_a_program = [] {
    return tl::unexpected(std::string("the update's program is not a 64-bit ELF program"));
  };
  auto header = read_at<Elf64_Ehdr>(program, 0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_ident[EI_DATA] != ELFDATA2LSB) {
    return not_a_program();
  }
  if (header->e_shoff == 0 || header->e_shentsize != sizeof(Elf64_Shdr)) return not_a_program();
  std::uint64_t count = header->e_shnum;
  if (count == 0) {
    // More sections than the header's field holds: the first section header keeps the count.
    auto first = read_at<Elf64_Shdr>(program, header->e_shoff);
    if (!first) return not_a_program();
    count = first->sh_size;
  }
  if (count > (program.size() - std::min<std::uint64_t>(header->e_shoff, program.size())) /
                  sizeof(Elf64_Shdr)) {
    return not_a_program();
  }
  std::optional<std::string> found;
  bool conflict = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto section = read_at<Elf64_Shdr>(program, header->e_shoff + i * sizeof(Elf64_Shdr));
    if (!section) return not_a_program();
    if (section->sh_type != SHT_NOTE) continue;
    if (section->sh_offset > program.size() ||
        section->sh_size > program.size() - section->sh_offset) {
      return not_a_program();
    }
    if (!scan_notes(program.substr(section->sh_offset, section->sh_size), found, conflict)) {
      return not_a_program();
    }
  }
  if (conflict) {
    return tl::unexpected(std::string("the update's program names two different versions"));
  }
  if (!found || found->empty()) {
    return tl::unexpected(std::string("the update's program does not say which version it is"));
  }
  return std::move(*found);
}

}  // namespace platform::updater
