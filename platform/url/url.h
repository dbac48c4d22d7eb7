#pragma once
// URL parsing and resolution following the WHATWG URL rules: what a browser makes of an address
// typed by a user or found in a page (lower-cased hosts, IDNA, IPv4/IPv6 literals, default
// ports dropped, dot segments removed, the percent-encoding sets per component).

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::url {

// The error text of a relative reference parsed without a base.
inline constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";

class Url {
 public:
  // Parses input, relative to base when one is given. Errors are short texts such as
  // "relative URL without a base", "empty host", "invalid port number".
  [[nodiscard]] static tl::expected<Url, std::string> parse(std::string_view input,
                                                            const Url* base = nullptr);
  // Resolves a reference (relative or absolute) against this URL.
  [[nodiscard]] tl::expected<Url, std::string> join(std::string_view reference) const;

  std::string href() const;                              // the serialised URL
  const std::string& scheme() const { return scheme_; }  // without the ":"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_host() const { return host_.has_value(); }
  std::string host() const { return host_.value_or(""); }      // serialised, "[::1]" for IPv6
  std::optional<std::uint16_t> port() const { return port_; }  // absent when default
  std::string path() const;  // serialised path: "/a/b", or the opaque path
  std::optional<std::string> query() const { return query_; }        // without "?"
  std::optional<std::string> fragment() const { return fragment_; }  // without "#"
  bool special() const;

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  bool opaque_path_ = false;  // "mailto:x": path_ holds one opaque element
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  friend class Parser;
};

}  // namespace platform::url
