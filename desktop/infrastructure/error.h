#pragma once
// The one error type of the application layer. Commands render it to text behind their own
// prefix; the kind stays inspectable so callers can tell, say, NotFound from Internal.

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "quirewright/error.h"

namespace tomeweave::infrastructure::error {

class AppError {
 public:
  // Order matters: it is the order of the kinds' texts.
  enum class Kind {
    Io = 0,
    Request,
    Processing,
    FileOperation,
    S3,
    Config,
    Base64,
    Json,
    NotFound,
    BadRequest,
    Internal,
    Network,
    Authentication,
    Auth,
    Api,
    Parse,
  };

  AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // Library errors keep their payload; only a ZIP failure gets new wording.
  AppError(quirewright::ConverterError error);  // NOLINT: converts implicitly, like `?` would

  // Wrapped facility errors keep the facility's own description as the message.
  static AppError io(const std::error_code& code) { return {Kind::Io, code.message()}; }
  static AppError io(std::string description) { return {Kind::Io, std::move(description)}; }
  static AppError request(std::string m) { return {Kind::Request, std::move(m)}; }
  static AppError processing(std::string m) { return {Kind::Processing, std::move(m)}; }
  static AppError file_operation(std::string m) { return {Kind::FileOperation, std::move(m)}; }
  static AppError s3(std::string m) { return {Kind::S3, std::move(m)}; }
  static AppError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static AppError base64(std::string m) { return {Kind::Base64, std::move(m)}; }
  static AppError json(std::string m) { return {Kind::Json, std::move(m)}; }
  static AppError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static AppError bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
  static AppError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  static AppError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static AppError authentication(std::string m) { return {Kind::Authentication, std::move(m)}; }
  static AppError auth(std::string m) { return {Kind::Auth, std::move(m)}; }
  static AppError api(std::string m) { return {Kind::Api, std::move(m)}; }
  static AppError parse(std::string m) { return {Kind::Parse, std::move(m)}; }

  Kind kind() const { return kind_; }
  // The payload alone, without the kind's prefix.
  const std::string& message() const& { return message_; }
  std::string message() && { return std::move(message_); }
  // The kind's prefix followed by the payload, e.g. "Internal Error: no data folder".
  std::string text() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

std::string_view prefix(AppError::Kind kind);

}  // namespace tomeweave::infrastructure::error

namespace tomeweave::infrastructure {

using error::AppError;

template <typename T>
using AppResult = tl::expected<T, AppError>;

}  // namespace tomeweave::infrastructure

namespace tomeweave {

using infrastructure::AppError;
using infrastructure::AppResult;

}  // namespace tomeweave
