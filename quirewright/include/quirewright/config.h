#pragma once
// What a caller tells the library about folders and clean-up for one conversion. The library
// reads no configuration of its own; it borrows this record for the length of one call.

#include <filesystem>

namespace quirewright::config {

struct ConverterConfig {
  // Receives the finished book; created with its parents when the book is written.
  std::filesystem::path output_dir;
  // Parent of the per-conversion working folders.
  std::filesystem::path temp_dir;
  // Keep the working folder of a successful conversion (always removed on failure).
  bool keep_temp_files;
};

}  // namespace quirewright::config

namespace quirewright {

using config::ConverterConfig;

}  // namespace quirewright
