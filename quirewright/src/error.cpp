#include "quirewright/error.h"

namespace quirewright::error {

std::string_view prefix(ConverterError::Kind kind) {
  switch (kind) {
    case ConverterError::Kind::Io:
      return "I/O error: ";
    case ConverterError::Kind::Processing:
      return "Processing error: ";
    case ConverterError::Kind::File:
      return "File error: ";
    case ConverterError::Kind::Base64:
      return "Base64 decode error: ";
    case ConverterError::Kind::Json:
      return "JSON error: ";
    case ConverterError::Kind::Parse:
      return "Parse error: ";
    case ConverterError::Kind::Network:
      return "Network error: ";
    case ConverterError::Kind::Zip:
      return "ZIP error: ";
  }
  return "";
}

std::string ConverterError::text() const {
  std::string out(prefix(kind_));
  out += message_;
  return out;
}

}  // namespace quirewright::error
