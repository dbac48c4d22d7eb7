#pragma once
// The one error type of the conversion library. Every fallible library call returns its value
// or one ConverterError; the application maps the kinds onto its own error type.

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quirewright::error {

class ConverterError {
 public:
  // Order matters: callers switch on it when mapping into their own error type.
  enum class Kind { Io = 0, Processing, File, Base64, Json, Parse, Network, Zip };

  ConverterError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // Wrapped facility errors keep the facility's own description as the message.
  static ConverterError io(const std::error_code& code) { return {Kind::Io, code.message()}; }
  static ConverterError io(std::string description) { return {Kind::Io, std::move(description)}; }
  static ConverterError processing(std::string m) { return {Kind::Processing, std::move(m)}; }
  static ConverterError file(std::string m) { return {Kind::File, std::move(m)}; }
  static ConverterError base64(std::string m) { return {Kind::Base64, std::move(m)}; }
  static ConverterError json(std::string m) { return {Kind::Json, std::move(m)}; }
  static ConverterError parse(std::string m) { return {Kind::Parse, std::move(m)}; }
  static ConverterError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static ConverterError zip(std::string m) { return {Kind::Zip, std::move(m)}; }

  Kind kind() const { return kind_; }
  // The payload alone, without the kind's prefix.
  const std::string& message() const& { return message_; }
  std::string message() && { return std::move(message_); }

  // The kind's prefix followed by the payload, e.g. "ZIP error: bad entry".
  std::string text() const;

  friend bool operator==(const ConverterError&, const ConverterError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

std::string_view prefix(ConverterError::Kind kind);

}  // namespace quirewright::error

namespace quirewright {

using error::ConverterError;

template <typename T>
using Result = tl::expected<T, ConverterError>;

}  // namespace quirewright
