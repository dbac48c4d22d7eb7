#pragma once
// Template part of platform/json/json.h; include json.h, not this file.

#include <array>

#include "platform/json/json.h"

namespace platform::json {

namespace detail {

// The text reader keeps repeated keys so the record codec can refuse them.
[[nodiscard]] tl::expected<Value, Error> parse_keeping_duplicates(std::string_view text,
                                                                  const ParseOptions& options);

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  // Other spellings of the same widths (long long on some ABIs).
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 8) return "i64";
    if constexpr (sizeof(T) == 4) return "i32";
  } else {
    if constexpr (sizeof(T) == 8) return "u64";
    if constexpr (sizeof(T) == 4) return "u32";
  }
}

}  // namespace detail

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  [[nodiscard]] static bool read(const Value& v, bool& out, Reader& r) {
    if (const bool* b = v.if_bool()) {
      out = *b;
      return true;
    }
    return r.invalid_type(v, expected());
  }
  static Value write(bool v, Writer&) { return Value(v); }
};

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) struct Codec<T> {
  static std::string expected() { return std::string(detail::integer_name<T>()); }
  [[nodiscard]] static bool read(const Value& v, T& out, Reader& r) {
    if (!v.is_integer()) return r.invalid_type(v, expected());
    if (auto u = v.as_uint64()) {
      if (*u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return r.invalid_value(v, expected());
      out = static_cast<T>(*u);
      return true;
    }
    auto i = *v.as_int64();  // negative
    if constexpr (std::is_unsigned_v<T>) {
      return r.invalid_value(v, expected());
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
        return r.invalid_value(v, expected());
      out = static_cast<T>(i);
      return true;
    }
  }
  static Value write(T v, Writer&) { return Value(v); }
};

template <std::floating_point T>
struct Codec<T> {
  static std::string expected() { return sizeof(T) == 4 ? "f32" : "f64"; }
  [[nodiscard]] static bool read(const Value& v, T& out, Reader& r) {
    auto d = v.as_double();
    if (!d) return r.invalid_type(v, expected());
    out = static_cast<T>(*d);
    return true;
  }
  static Value write(T v, Writer&) { return Value(static_cast<double>(v)); }
};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  [[nodiscard]] static bool read(const Value& v, std::string& out, Reader& r) {
    if (const std::string* s = v.if_string()) {
      // A document the reader owns is not const: only its reading was.
      // Not a conditional expression: its const operand would make the result a const copy,
      // which is copied again instead of moved.
      if (r.consumes())
        out = std::move(const_cast<std::string&>(*s));
      else
        out = *s;
      return true;
    }
    return r.invalid_type(v, expected());
  }
  static Value write(const std::string& v, Writer&) { return Value(v); }
};

// Paths travel as UTF-8 text; a path that is not valid UTF-8 cannot be written.
template <>
struct Codec<std::filesystem::path> {
  static std::string expected() { return "path string"; }
  [[nodiscard]] static bool read(const Value& v, std::filesystem::path& out, Reader& r);
  static Value write(const std::filesystem::path& v, Writer& w);
};

template <>
struct Codec<Value> {
  static std::string expected() { return "any valid JSON value"; }
  [[nodiscard]] static bool read(const Value& v, Value& out, Reader& r) {
    if (r.consumes())
      out = std::move(const_cast<Value&>(v));
    else
      out = v;
    return true;
  }
  static Value write(const Value& v, Writer&) { return v; }
};

template <HasCodec T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  [[nodiscard]] static bool read(const Value& v, std::optional<T>& out, Reader& r) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::read(v, inner, r)) return false;
    out = std::move(inner);
    return true;
  }
  static Value write(const std::optional<T>& v, Writer& w) {
    if (!v) return Value();
    return Codec<T>::write(*v, w);
  }
};

template <HasCodec T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  [[nodiscard]] static bool read(const Value& v, std::vector<T>& out, Reader& r) {
    const Array* a = v.if_array();
    if (a == nullptr) return r.invalid_type(v, expected());
    std::vector<T> result;
    result.reserve(a->size());
    for (const Value& element : *a) {
      T item{};
      if (!Codec<T>::read(element, item, r)) return false;
      result.push_back(std::move(item));
    }
    out = std::move(result);
    return true;
  }
  static Value write(const std::vector<T>& v, Writer& w) {
    Array a;
    a.reserve(v.size());
    for (const T& item : v) a.push_back(Codec<T>::write(item, w));
    return Value(std::move(a));
  }
};

template <HasCodec T>
struct Codec<std::map<std::string, T>> {
  static std::string expected() { return "a map"; }
  [[nodiscard]] static bool read(const Value& v, std::map<std::string, T>& out, Reader& r) {
    const Object* o = v.if_object();
    if (o == nullptr) return r.invalid_type(v, expected());
    std::map<std::string, T> result;
    for (const auto& [key, element] : *o) {
      T item{};
      if (!Codec<T>::read(element, item, r)) return false;
      result.insert_or_assign(key, std::move(item));
    }
    out = std::move(result);
    return true;
  }
  static Value write(const std::map<std::string, T>& v, Writer& w) {
    Object o;
    for (const auto& [key, item] : v) o.insert_or_assign(key, Codec<T>::write(item, w));
    return Value(std::move(o));
  }
};

template <Record T>
struct Codec<T> {
  static constexpr auto kDescription = json_record(Tag<T>{});
  static constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(kDescription.fields)>;

  static std::string expected() { return "struct " + std::string(kDescription.name); }

  [[nodiscard]] static bool read(const Value& v, T& out, Reader& r) {
    if (const Object* o = v.if_object()) return read_object(v, *o, out, r);
    if (const Array* a = v.if_array()) return read_array(v, *a, out, r);
    return r.invalid_type(v, expected());
  }

  static Value write(const T& v, Writer& w) {
    Object o;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& member = v.*(f.member);
                if constexpr (detail::IsOptional<std::decay_t<decltype(member)>>::value) {
                  if (f.omit_if_none_ && !member) return;
                }
                using M = std::decay_t<decltype(member)>;
                o.insert_or_assign(std::string(f.name), Codec<M>::write(member, w));
              }(),
              ...);
        },
        kDescription.fields);
    return Value(std::move(o));
  }

 private:
  // Calls fn(field) for the field at `index`; returns false when there is none.
  template <typename Fn>
  static bool with_field(std::size_t index, Fn&& fn) {
    bool found = false;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (i++ == index) {
                  found = true;
                  fn(f);
                }
              }(),
              ...);
        },
        kDescription.fields);
    return found;
  }

  static std::size_t field_index(std::string_view key) {
    std::size_t index = kFieldCount;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (index == kFieldCount && f.name == key) index = i;
                ++i;
              }(),
              ...);
        },
        kDescription.fields);
    return index;
  }

  [[nodiscard]] static bool read_field(std::size_t index, const Value& element, T& out, Reader& r) {
    bool ok = true;
    with_field(index, [&](const auto& f) {
      using M = std::decay_t<decltype(out.*(f.member))>;
      ok = Codec<M>::read(element, out.*(f.member), r);
    });
    return ok;
  }

  [[nodiscard]] static bool read_object(const Value& v, const Object& o, T& out, Reader& r) {
    T result{};
    std::array<bool, kFieldCount> seen{};
    for (const auto& [key, element] : o) {
      std::size_t index = field_index(key);
      if (index == kFieldCount) continue;
      if (seen[index]) return r.fail_at_begin(element, "duplicate field `" + key + "`");
      seen[index] = true;
      if (!read_field(index, element, result, r)) return false;
    }
    for (std::size_t index = 0; index < kFieldCount; ++index) {
      if (seen[index]) continue;
      bool missing = false;
      std::string_view name;
      with_field(index, [&](const auto& f) {
        missing = f.required;
        name = f.name;
      });
      if (missing) return r.fail_at_end(v, "missing field `" + std::string(name) + "`");
    }
    out = std::move(result);
    return true;
  }

  [[nodiscard]] static bool read_array(const Value& v, const Array& a, T& out, Reader& r) {
    T result{};
    for (std::size_t index = 0; index < kFieldCount; ++index) {
      if (index >= a.size()) {
        return r.fail_at_end(v, "invalid length " + std::to_string(a.size()) + ", expected " +
                                    expected() + " with " + std::to_string(kFieldCount) +
                                    " elements");
      }
      if (!read_field(index, a[index], result, r)) return false;
    }
    if (a.size() > kFieldCount) {
      if (r.from_text()) return r.fail_at_begin(a[kFieldCount], "trailing characters");
      return r.fail_at_end(
          v, "invalid length " + std::to_string(a.size()) + ", expected fewer elements in array");
    }
    out = std::move(result);
    return true;
  }
};

[[nodiscard]] inline tl::expected<Value, Error> parse_for_record(std::string_view text,
                                                                 const ParseOptions& options) {
  return detail::parse_keeping_duplicates(text, options);
}

template <HasCodec T>
[[nodiscard]] tl::expected<T, Error> from_parsed_text(const Value& value) {
  Reader r(true, true);
  T out{};
  if (!Codec<T>::read(value, out, r)) return tl::unexpected(r.take_error());
  return out;
}

template <HasCodec T>
[[nodiscard]] tl::expected<T, Error> from_json(std::string_view text, const ParseOptions& options) {
  auto value = parse_for_record(text, options);
  if (!value) return tl::unexpected(std::move(value.error()));
  // The document is this call's own: its strings move into the result instead of being copied
  // (a tab list of 50 MB was otherwise held, and written, twice).
  Reader r(true, true, true);
  T out{};
  if (!Codec<T>::read(*value, out, r)) return tl::unexpected(r.take_error());
  return out;
}

template <HasCodec T>
[[nodiscard]] tl::expected<T, Error> from_value(const Value& value) {
  Reader r(false, false);
  T out{};
  if (!Codec<T>::read(value, out, r)) return tl::unexpected(r.take_error());
  return out;
}

template <HasCodec T>
[[nodiscard]] tl::expected<Value, std::string> try_to_value(const T& v) {
  Writer w;
  Value out = Codec<T>::write(v, w);
  if (w.error()) return tl::unexpected(*w.error());
  return out;
}

template <HasCodec T>
Value to_value(const T& v) {
  Writer w;
  return Codec<T>::write(v, w);
}

template <HasCodec T>
[[nodiscard]] tl::expected<std::string, std::string> try_to_json(const T& v,
                                                                 const WriteOptions& options) {
  auto value = try_to_value(v);
  if (!value) return tl::unexpected(std::move(value.error()));
  return write(*value, options);
}

template <HasCodec T>
std::string to_json(const T& v, const WriteOptions& options) {
  return write(to_value(v), options);
}

template <HasCodec T>
[[nodiscard]] tl::expected<T, Error> get_member(const Value& object, std::string_view key) {
  Reader r(false, false);
  T out{};
  const Value* member = object.find(key);
  if (member == nullptr) {
    if constexpr (detail::IsOptional<T>::value) return out;
    return tl::unexpected(Error{"missing field `" + std::string(key) + "`", std::nullopt});
  }
  if (!Codec<T>::read(*member, out, r)) return tl::unexpected(r.take_error());
  return out;
}

}  // namespace platform::json
