#pragma once
// TOML for layered configuration: toml++ parses, then names are lower-cased (tables whose names
// differ only in case are merged), and records are read field by field with lenient value
// conversion and exact error texts.

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::toml {

struct Value {
  enum class Type { Boolean, Integer, Float, String, DateTime, Array, Table };

  Type type = Type::Table;
  bool boolean = false;
  std::int64_t integer = 0;
  double floating = 0;
  std::string text;  // a string, or a date-time in its TOML form
  std::vector<Value> array;
  struct Member;
  std::vector<Member> table;  // lower-cased, unique names in file order

  const Value* find(std::string_view key) const;
};

// Defined after Value: clang needs Value complete before a member pair of it can exist.
struct Value::Member {
  std::string first;
  Value second;
};

// Parses a document. A syntax error gives toml++'s message with its position; the caller adds
// the file it came from.
[[nodiscard]] tl::expected<Value, std::string> parse(std::string_view document);

// What was found, for type errors: "boolean `true`", "64-bit integer `-1`",
// "floating point `2.5`", "string \"maybe\"", "map", "sequence".
std::string describe(const Value& value);

// Conversions. Each fails with its expected-text ("a boolean", "an integer", ...).
[[nodiscard]] tl::expected<bool, std::string> to_bool(const Value& value);
[[nodiscard]] tl::expected<std::uint64_t, std::string> to_u64(const Value& value);
[[nodiscard]] tl::expected<float, std::string> to_f32(const Value& value);
[[nodiscard]] tl::expected<std::string, std::string> to_text(const Value& value);

// Reads one record from a table, or from an array holding its fields in order. Fields are read
// in declaration order; a type error is reported at once, a missing field only by finish() (the
// first missing in declaration order), as a table is only known to lack a key once it has been
// read to the end.
class RecordReader {
 public:
  // `path` is the dotted key path of `value` ("" for the document), `file` the file's display
  // form for error texts.
  [[nodiscard]] static tl::expected<RecordReader, std::string> open(const Value& value,
                                                                    std::string_view record,
                                                                    std::size_t field_count,
                                                                    std::string path,
                                                                    std::string file);

  [[nodiscard]] tl::expected<void, std::string> read(std::string_view key, bool& out);
  [[nodiscard]] tl::expected<void, std::string> read(std::string_view key, std::uint8_t& out);
  [[nodiscard]] tl::expected<void, std::string> read(std::string_view key, std::uint32_t& out);
  [[nodiscard]] tl::expected<void, std::string> read(std::string_view key, std::uint64_t& out);
  [[nodiscard]] tl::expected<void, std::string> read(std::string_view key, float& out);
  [[nodiscard]] tl::expected<void, std::string> read(std::string_view key, std::string& out);
  // A nested record: `reader` receives the child's value and key path and the file.
  template <typename F>
  [[nodiscard]] tl::expected<void, std::string> read_record(std::string_view key, F&& reader) {
    auto field = next(key);
    if (!field) return tl::unexpected(std::move(field.error()));
    if (field->value == nullptr) return {};
    return reader(*field->value, std::move(field->path), file_);
  }
  [[nodiscard]] tl::expected<void, std::string> finish() const;

 private:
  struct Field {
    const Value* value;  // null: missing (table form only)
    std::string path;
  };
  RecordReader() = default;
  [[nodiscard]] tl::expected<Field, std::string> next(std::string_view key);
  template <typename T, typename Convert>
  [[nodiscard]] tl::expected<void, std::string> read_converted(std::string_view key,
                                                               Convert convert, T& out);
  [[nodiscard]] tl::expected<void, std::string> read_unsigned(std::string_view key,
                                                              std::uint64_t max,
                                                              std::string_view range_text,
                                                              std::uint64_t& out);
  std::string type_error(const Field& field, std::string_view expected) const;

  const Value* value_ = nullptr;
  std::string record_;
  std::size_t field_count_ = 0;
  std::string path_;
  std::string file_;
  std::size_t index_ = 0;
  std::string first_missing_;
};

}  // namespace platform::toml
