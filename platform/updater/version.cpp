#include "platform/updater/version.h"

#include <fmt/format.h>

#include <algorithm>

namespace platform::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

[[nodiscard]] tl::expected<std::uint64_t, std::string> number(std::string_view s,
                                                              std::string_view what) {
  if (!all_digits(s)) return tl::unexpected(fmt::format("invalid {} number \"{}\"", what, s));
  if (s.size() > 1 && s[0] == '0') {
    return tl::unexpected(fmt::format("invalid leading zero in {} number", what));
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return tl::unexpected(fmt::format("value of {} number exceeds u64::MAX", what));
    }
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

tl::expected<Version, std::string> Version::parse(std::string_view text) {
  Version v;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    const std::string_view build = core.substr(plus + 1);
    for (auto part : split(build, '.')) {
      if (part.empty() || !std::all_of(part.begin(), part.end(), is_ident_char)) {
        return tl::unexpected(fmt::format("invalid build metadata in version \"{}\"", text));
      }
    }
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto part : split(core.substr(dash + 1), '.')) {
      if (part.empty() || !std::all_of(part.begin(), part.end(), is_ident_char)) {
        return tl::unexpected(
            fmt::format("invalid pre-release identifier in version \"{}\"", text));
      }
      if (all_digits(part) && part.size() > 1 && part[0] == '0') {
        return tl::unexpected(
            fmt::format("invalid leading zero in pre-release identifier in version \"{}\"", text));
      }
      v.pre_release.emplace_back(part);
    }
    core = core.substr(0, dash);
  }
  const auto numbers = split(core, '.');
  if (numbers.size() != 3) {
    return tl::unexpected(
        fmt::format("unexpected version \"{}\", expected major.minor.patch", text));
  }
  auto major = number(numbers[0], "major");
  if (!major) return tl::unexpected(major.error());
  auto minor = number(numbers[1], "minor");
  if (!minor) return tl::unexpected(minor.error());
  auto patch = number(numbers[2], "patch");
  if (!patch) return tl::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() && b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

tl::expected<void, std::string> check_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto digits = [&](std::size_t at, std::size_t count) -> int {
    if (at + count > s.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (!is_digit(s[i])) return -1;
      value = value * 10 + (s[i] - '0');
    }
    return value;
  };
  auto fail = [](std::string_view why) { return tl::unexpected(std::string(why)); };
  if (s.size() < 20) return fail("premature end of input");
  const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (year < 0 || s[4] != '-' || month < 0 || s[7] != '-' || day < 0 ||
      (s[10] != 'T' && s[10] != 't') || hour < 0 || s[13] != ':' || minute < 0 || s[16] != ':' ||
      second < 0) {
    return fail("the input does not match the RFC 3339 date-time form");
  }
  if (month < 1 || month > 12) return fail("the 'month' component is out of range");
  if (day < 1 || day > days_in_month(year, month))
    return fail("the 'day' component is out of range");
  if (hour > 23) return fail("the 'hour' component is out of range");
  if (minute > 59) return fail("the 'minute' component is out of range");
  if (second > 60) return fail("the 'second' component is out of range");
  std::size_t at = 19;
  if (s[at] == '.') {
    const std::size_t start = ++at;
    while (at < s.size() && is_digit(s[at])) ++at;
    if (at == start) return fail("the fraction of a second has no digits");
  }
  if (at >= s.size()) return fail("premature end of input");
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    const int off_hour = digits(at + 1, 2), off_minute = digits(at + 4, 2);
    if (off_hour < 0 || at + 3 >= s.size() || s[at + 3] != ':' || off_minute < 0) {
      return fail("the UTC offset does not match the form +HH:MM");
    }
    if (off_hour > 23 || off_minute > 59) return fail("the UTC offset is out of range");
    at += 6;
  } else {
    return fail("the UTC offset is missing");
  }
  if (at != s.size()) return fail("unexpected trailing characters");
  return {};
}

}  // namespace platform::updater
