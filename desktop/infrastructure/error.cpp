/*
 * Converts the conversion library's errors into AppError and renders an AppError as text. The kind
 * selects the prefix and the message is stored without it, so the two stay separate until text()
 * joins them.
 */
#include "infrastructure/error.h"

namespace tomeweave::infrastructure::error {

namespace {

AppError::Kind kind_for(quirewright::ConverterError::Kind kind) {
  using From = quirewright::ConverterError::Kind;
  switch (kind) {
    case From::Io:
      return AppError::Kind::Io;
    case From::Processing:
      return AppError::Kind::Processing;
    // Two library kinds merge here, which is why the constructor marks ZIP failures in the
    // message.
    case From::File:
    case From::Zip:
      return AppError::Kind::FileOperation;
    case From::Base64:
      return AppError::Kind::Base64;
    case From::Json:
      return AppError::Kind::Json;
    case From::Parse:
      return AppError::Kind::Parse;
    case From::Network:
      return AppError::Kind::Network;
  }
  return AppError::Kind::Processing;
}

}  // namespace

// The parameter is the constructor's own object, so its message can be moved out; kind_ is
// declared first and is therefore set before that happens. A Zip error with "bad header" becomes
// FileOperation with "Zip error: bad header", and text() gives "File operation error: Zip error:
// bad header".
AppError::AppError(quirewright::ConverterError error)
    : kind_(kind_for(error.kind())),
      message_(error.kind() == quirewright::ConverterError::Kind::Zip
                   ? "Zip error: " + error.message()
                   : std::move(error).message()) {}

// The views point at string literals, so they stay valid for the whole run.
std::string_view prefix(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::Io:
      return "I/O error: ";
    case AppError::Kind::Request:
      return "Request error: ";
    case AppError::Kind::Processing:
      return "Processing error: ";
    case AppError::Kind::FileOperation:
      return "File operation error: ";
    case AppError::Kind::S3:
      return "S3 operation error: ";
    case AppError::Kind::Config:
      return "Configuration error: ";
    case AppError::Kind::Base64:
      return "Base64 decode error: ";
    case AppError::Kind::Json:
      return "JSON serialization/deserialization error: ";
    case AppError::Kind::NotFound:
      return "Not Found: ";
    case AppError::Kind::BadRequest:
      return "Bad Request: ";
    case AppError::Kind::Internal:
      return "Internal Error: ";
    case AppError::Kind::Network:
      return "Network Error: ";
    case AppError::Kind::Authentication:
      return "Authentication Error: ";
    case AppError::Kind::Auth:
      return "Auth Error: ";
    case AppError::Kind::Api:
      return "API Error: ";
    case AppError::Kind::Parse:
      return "Parse Error: ";
  }
  return "";
}

std::string AppError::text() const {
  std::string out(prefix(kind_));
  out += message_;
  return out;
}

}  // namespace tomeweave::infrastructure::error
