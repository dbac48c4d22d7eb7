#include "platform/url/url.h"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "platform/handle/handle.h"

namespace platform::url {
namespace {

using Error = tl::unexpected<std::string>;

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Percent-encode sets, as predicates on one byte (bytes >= 0x7F are always encoded).
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '|';
}

template <typename Set>
void append_encoded(std::string& out, char ch, Set in_set) {
  const auto c = static_cast<unsigned char>(ch);
  if (in_set(c)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    out.push_back(ch);
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
bool is_forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// ---- IPv4 ----------------------------------------------------------------------------------

// A part of an IPv4 address: decimal, 0x-hex or 0-octal. nullopt: not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > (1ULL << 40)) value = 1ULL << 40;  // already too large; stop growing
  }
  return value;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

[[nodiscard]] tl::expected<std::uint32_t, std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Error("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Error("invalid IPv4 address");
  }
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Error("invalid IPv4 address");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// ---- IPv6 ----------------------------------------------------------------------------------

[[nodiscard]] tl::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(
    std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const Error invalid("invalid IPv6 address");
  auto c = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return invalid;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return invalid;
    if (c(p) == ':') {
      if (compress) return invalid;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && is_hex(c(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(c(p)));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return invalid;
      p -= length;
      if (piece > 6) return invalid;
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return invalid;
          }
        }
        if (!is_digit(c(p))) return invalid;
        while (is_digit(c(p))) {
          const int number = c(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return invalid;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return invalid;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid;
      break;
    } else if (c(p) == ':') {
      ++p;
      if (p >= in.size()) return invalid;
    } else if (p < in.size()) {
      return invalid;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The longest run of two or more zero pieces is written as "::" (the first such run on ties).
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress && *compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- hosts ---------------------------------------------------------------------------------

[[nodiscard]] tl::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  std::string lowered(domain);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), to_lower);
  if (ascii && lowered.find("xn--") == std::string::npos) return lowered;
  UErrorCode status = U_ZERO_ERROR;
  platform::handle::Owned<UIDNA, &uidna_close> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status));
  if (U_FAILURE(status)) return Error("invalid international domain name");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length =
      uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                             out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // Label length limits are not applied by browsers, so those errors are ignored here.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || length <= 0) {
    return Error("invalid international domain name");
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

[[nodiscard]] tl::expected<std::string, std::string> parse_host(std::string_view input,
                                                                bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return Error("invalid IPv6 address");
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return Error(v6.error());
    return serialize_ipv6(*v6);
  }
  if (not_special) {
    std::string out;
    for (char c : input) {
      if (is_forbidden_host_char(c)) return Error("invalid host character");
      append_encoded(out, c, in_c0_control_set);
    }
    return out;
  }
  const std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ascii->empty()) return Error("empty host");
  if (std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_char)) {
    return Error("invalid domain character");
  }
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return Error(v4.error());
    return serialize_ipv4(*v4);
  }
  return *ascii;
}

bool is_windows_drive_letter(std::string_view s, bool normalized_only = false) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) {
    std::string l(s);
    std::transform(l.begin(), l.end(), l.begin(), to_lower);
    return l == ".%2e" || l == "%2e.";
  }
  return s.size() == 6 && to_lower(s[2]) == 'e' && to_lower(s[5]) == 'e' && s[0] == '%' &&
         s[1] == '2' && s[3] == '%' && s[4] == '2';
}

}  // namespace

// The basic URL parser, written as the state machine of the standard (no state override).
class Parser {
 public:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  static tl::expected<Url, std::string> run(std::string_view raw, const Url* base) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (char c : raw) {
      if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
    }
    Parser p(input, base);
    return p.parse();
  }

 private:
  Parser(const std::string& input, const Url* base) : in_(input), base_(base) {}

  char c() const { return p_ < in_.size() ? in_[p_] : '\0'; }
  bool eof() const { return p_ >= in_.size(); }
  std::string_view remaining() const {
    return p_ + 1 < in_.size() ? std::string_view(in_).substr(p_ + 1) : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }

  void shorten_path() {
    if (url_.scheme_ == "file" && url_.path_.size() == 1 &&
        is_windows_drive_letter(url_.path_[0], true)) {
      return;
    }
    if (!url_.path_.empty()) url_.path_.pop_back();
  }

  tl::expected<Url, std::string> parse() {
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // p_ == size is the end-of-input position, which every state also sees once; a state that
    // "decreases the pointer" relies on unsigned wrap-around before the increment.
    for (p_ = 0; p_ <= in_.size(); ++p_) {
      const char ch = c();
      const bool end = eof();
      switch (state) {
        case State::SchemeStart:
          if (!end && is_alpha(ch)) {
            buffer.push_back(to_lower(ch));
            state = State::Scheme;
          } else {
            state = State::NoScheme;
            --p_;
          }
          break;
        case State::Scheme:
          if (!end && (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.')) {
            buffer.push_back(to_lower(ch));
          } else if (!end && ch == ':') {
            url_.scheme_ = buffer;
            buffer.clear();
            if (url_.scheme_ == "file") {
              state = State::File;
            } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
              state = State::SpecialRelativeOrAuthority;
            } else if (special()) {
              state = State::SpecialAuthoritySlashes;
            } else if (remaining().substr(0, 1) == "/") {
              state = State::PathOrAuthority;
              ++p_;
            } else {
              url_.opaque_path_ = true;
              url_.path_.assign(1, "");
              state = State::OpaquePath;
            }
          } else {
            buffer.clear();
            state = State::NoScheme;
            p_ = static_cast<std::size_t>(-1);  // start over from the first character
          }
          break;
        case State::NoScheme:
          if (base_ == nullptr || (base_->opaque_path_ && ch != '#')) {
            return Error(std::string(kRelativeWithoutBase));
          } else if (base_->opaque_path_ && ch == '#') {
            url_.scheme_ = base_->scheme_;
            url_.path_ = base_->path_;
            url_.opaque_path_ = true;
            url_.query_ = base_->query_;
            url_.fragment_ = "";
            state = State::Fragment;
          } else if (base_->scheme_ != "file") {
            state = State::Relative;
            --p_;
          } else {
            state = State::File;
            --p_;
          }
          break;
        case State::SpecialRelativeOrAuthority:
          if (ch == '/' && remaining().substr(0, 1) == "/") {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p_;
          } else {
            state = State::Relative;
            --p_;
          }
          break;
        case State::PathOrAuthority:
          if (ch == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p_;
          }
          break;
        case State::Relative:
          url_.scheme_ = base_->scheme_;
          if (ch == '/' || (special() && ch == '\\')) {
            state = State::RelativeSlash;
          } else {
            url_.username_ = base_->username_;
            url_.password_ = base_->password_;
            url_.host_ = base_->host_;
            url_.port_ = base_->port_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (!end && ch == '?') {
              url_.query_ = "";
              state = State::Query;
            } else if (!end && ch == '#') {
              url_.fragment_ = "";
              state = State::Fragment;
            } else if (!end) {
              url_.query_.reset();
              shorten_path();
              state = State::Path;
              --p_;
            }
          }
          break;
        case State::RelativeSlash:
          if (special() && (ch == '/' || ch == '\\')) {
            state = State::SpecialAuthorityIgnoreSlashes;
          } else if (ch == '/') {
            state = State::Authority;
          } else {
            url_.username_ = base_->username_;
            url_.password_ = base_->password_;
            url_.host_ = base_->host_;
            url_.port_ = base_->port_;
            state = State::Path;
            --p_;
          }
          break;
        case State::SpecialAuthoritySlashes:
          if (ch == '/' && remaining().substr(0, 1) == "/") {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p_;
          } else {
            state = State::SpecialAuthorityIgnoreSlashes;
            --p_;
          }
          break;
        case State::SpecialAuthorityIgnoreSlashes:
          if (ch != '/' && ch != '\\') {
            state = State::Authority;
            --p_;
          }
          break;
        case State::Authority:
          if (!end && ch == '@') {
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url_.password_ : url_.username_, b,
                             in_userinfo_set);
            }
            buffer.clear();
          } else if (end || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
            if (at_sign_seen && buffer.empty()) return Error("invalid credentials");
            p_ -= buffer.size() + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer.push_back(ch);
          }
          break;
        case State::Host:
        case State::FileHost:
          if (state == State::FileHost) {
            if (end || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
              --p_;
              if (is_windows_drive_letter(buffer)) {
                state = State::Path;
              } else if (buffer.empty()) {
                url_.host_ = "";
                state = State::PathStart;
              } else {
                auto host = parse_host(buffer, !special());
                if (!host) return Error(host.error());
                url_.host_ = *host == "localhost" ? "" : *host;
                buffer.clear();
                state = State::PathStart;
              }
            } else {
              buffer.push_back(ch);
            }
            break;
          }
          if (!end && ch == ':' && !inside_brackets) {
            if (buffer.empty()) return Error("empty host");
            auto host = parse_host(buffer, !special());
            if (!host) return Error(host.error());
            url_.host_ = *host;
            buffer.clear();
            state = State::Port;
          } else if (end || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
            --p_;
            if (special() && buffer.empty()) return Error("empty host");
            auto host = parse_host(buffer, !special());
            if (!host) return Error(host.error());
            url_.host_ = *host;
            buffer.clear();
            state = State::PathStart;
          } else {
            if (ch == '[') inside_brackets = true;
            if (ch == ']') inside_brackets = false;
            buffer.push_back(ch);
          }
          break;
        case State::Port:
          if (!end && is_digit(ch)) {
            buffer.push_back(ch);
          } else if (end || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                if (port > 65535) return Error("invalid port number");
              }
              if (default_port(url_.scheme_) == port) {
                url_.port_.reset();
              } else {
                url_.port_ = static_cast<std::uint16_t>(port);
              }
              buffer.clear();
            }
            state = State::PathStart;
            --p_;
          } else {
            return Error("invalid port number");
          }
          break;
        case State::File:
          url_.scheme_ = "file";
          url_.host_ = "";
          if (ch == '/' || ch == '\\') {
            state = State::FileSlash;
          } else if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (!end && ch == '?') {
              url_.query_ = "";
              state = State::Query;
            } else if (!end && ch == '#') {
              url_.fragment_ = "";
              state = State::Fragment;
            } else if (!end) {
              url_.query_.reset();
              if (!starts_with_windows_drive_letter(std::string_view(in_).substr(p_))) {
                shorten_path();
              } else {
                url_.path_.clear();
              }
              state = State::Path;
              --p_;
            }
          } else {
            state = State::Path;
            --p_;
          }
          break;
        case State::FileSlash:
          if (ch == '/' || ch == '\\') {
            state = State::FileHost;
          } else {
            if (base_ != nullptr && base_->scheme_ == "file") {
              url_.host_ = base_->host_;
              if (!starts_with_windows_drive_letter(std::string_view(in_).substr(p_)) &&
                  !base_->path_.empty() && is_windows_drive_letter(base_->path_[0], true)) {
                url_.path_.push_back(base_->path_[0]);
              }
            }
            state = State::Path;
            --p_;
          }
          break;
        case State::PathStart:
          if (special()) {
            state = State::Path;
            if (ch != '/' && ch != '\\') --p_;
          } else if (!end && ch == '?') {
            url_.query_ = "";
            state = State::Query;
          } else if (!end && ch == '#') {
            url_.fragment_ = "";
            state = State::Fragment;
          } else if (!end) {
            state = State::Path;
            if (ch != '/') --p_;
          }
          break;
        case State::Path:
          if (end || ch == '/' || (special() && ch == '\\') || ch == '?' || ch == '#') {
            const bool slash = ch == '/' || (special() && ch == '\\');
            if (is_double_dot(buffer)) {
              shorten_path();
              if (!slash) url_.path_.emplace_back();
            } else if (is_single_dot(buffer) && !slash) {
              url_.path_.emplace_back();
            } else if (!is_single_dot(buffer)) {
              if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) {
                buffer[1] = ':';
              }
              url_.path_.push_back(buffer);
            }
            buffer.clear();
            if (!end && ch == '?') {
              url_.query_ = "";
              state = State::Query;
            } else if (!end && ch == '#') {
              url_.fragment_ = "";
              state = State::Fragment;
            }
          } else {
            append_encoded(buffer, ch, in_path_set);
          }
          break;
        case State::OpaquePath:
          if (!end && ch == '?') {
            url_.query_ = "";
            state = State::Query;
          } else if (!end && ch == '#') {
            url_.fragment_ = "";
            state = State::Fragment;
          } else if (!end) {
            append_encoded(url_.path_[0], ch, in_c0_control_set);
          }
          break;
        case State::Query:
          if (end || ch == '#') {
            for (char b : buffer) {
              if (special()) {
                append_encoded(*url_.query_, b, in_special_query_set);
              } else {
                append_encoded(*url_.query_, b, in_query_set);
              }
            }
            buffer.clear();
            if (!end) {
              url_.fragment_ = "";
              state = State::Fragment;
            }
          } else {
            buffer.push_back(ch);
          }
          break;
        case State::Fragment:
          if (!end) append_encoded(*url_.fragment_, ch, in_fragment_set);
          break;
      }
    }
    return url_;
  }

  const std::string& in_;
  const Url* base_;
  std::size_t p_ = 0;
  Url url_;
};

tl::expected<Url, std::string> Url::parse(std::string_view input, const Url* base) {
  return Parser::run(input, base);
}

tl::expected<Url, std::string> Url::join(std::string_view reference) const {
  return Parser::run(reference, this);
}

bool Url::special() const { return is_special_scheme(scheme_); }

std::string Url::path() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += fmt::format(":{}", *port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

}  // namespace platform::url
