#include "platform/toml/toml.h"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "platform/unicode/unicode.h"

namespace platform::toml {

namespace {

void merge_into(Value& table, std::string key, Value value);

Value convert(const ::toml::node& node) {
  Value out;
  switch (node.type()) {
    case ::toml::node_type::table: {
      out.type = Value::Type::Table;
      // toml++ keeps keys sorted; the file's order decides which of two names that differ
      // only in case wins.
      std::vector<std::pair<const ::toml::key*, const ::toml::node*>> entries;
      for (const auto& [key, child] : *node.as_table()) entries.emplace_back(&key, &child);
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& sa = a.first->source().begin;
        const auto& sb = b.first->source().begin;
        return sa.line != sb.line ? sa.line < sb.line : sa.column < sb.column;
      });
      for (const auto& [key, child] : entries) {
        merge_into(out, unicode::to_lower(key->str()), convert(*child));
      }
      break;
    }
    case ::toml::node_type::array:
      out.type = Value::Type::Array;
      for (const auto& child : *node.as_array()) out.array.push_back(convert(child));
      break;
    case ::toml::node_type::string:
      out.type = Value::Type::String;
      out.text = std::string(node.as_string()->get());
      break;
    case ::toml::node_type::integer:
      out.type = Value::Type::Integer;
      out.integer = node.as_integer()->get();
      break;
    case ::toml::node_type::floating_point:
      out.type = Value::Type::Float;
      out.floating = node.as_floating_point()->get();
      break;
    case ::toml::node_type::boolean:
      out.type = Value::Type::Boolean;
      out.boolean = node.as_boolean()->get();
      break;
    default: {
      out.type = Value::Type::DateTime;
      std::ostringstream text;
      if (const auto* d = node.as_date()) text << *d;
      if (const auto* t = node.as_time()) text << *t;
      if (const auto* dt = node.as_date_time()) text << *dt;
      out.text = text.str();
      break;
    }
  }
  return out;
}

void merge_into(Value& table, std::string key, Value value) {
  for (auto& [name, existing] : table.table) {
    if (name != key) continue;
    if (existing.type == Value::Type::Table && value.type == Value::Type::Table) {
      for (auto& [child_key, child] : value.table) {
        merge_into(existing, std::move(child_key), std::move(child));
      }
    } else {
      existing = std::move(value);
    }
    return;
  }
  table.table.push_back({std::move(key), std::move(value)});
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Decimal text without exponent: 1.0 gives "1", 0.1 gives "0.1".
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string text = fmt::format("{}", v);
  if (text.find_first_of("eE") != std::string::npos) {
    text = fmt::format("{:.17f}", v);
    text.erase(text.find_last_not_of('0') + 1);
  }
  if (const auto dot = text.find('.'); dot != std::string::npos) {
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

std::optional<bool> word_value(const std::string& lowered) {
  if (lowered == "true" || lowered == "on" || lowered == "yes") return true;
  if (lowered == "false" || lowered == "off" || lowered == "no") return false;
  return std::nullopt;
}

bool is_scalar(const Value& v) {
  return v.type != Value::Type::Array && v.type != Value::Type::Table;
}

}  // namespace

const Value* Value::find(std::string_view key) const {
  for (const auto& [name, value] : table) {
    if (name == key) return &value;
  }
  return nullptr;
}

tl::expected<Value, std::string> parse(std::string_view document) {
  try {
    const auto table = ::toml::parse(document);
    return convert(table);
  } catch (const ::toml::parse_error& e) {
    return tl::unexpected(fmt::format("{} at line {} column {}", e.description(),
                                      e.source().begin.line, e.source().begin.column));
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

std::string describe(const Value& value) {
  switch (value.type) {
    case Value::Type::Boolean:
      return fmt::format("boolean `{}`", value.boolean);
    case Value::Type::Integer:
      return fmt::format("64-bit integer `{}`", value.integer);
    case Value::Type::Float:
      return fmt::format("floating point `{}`", float_text(value.floating));
    case Value::Type::String:
    case Value::Type::DateTime:
      return fmt::format("string \"{}\"", value.text);
    case Value::Type::Array:
      return "sequence";
    case Value::Type::Table:
      return "map";
  }
  return "value";
}

tl::expected<bool, std::string> to_bool(const Value& value) {
  switch (value.type) {
    case Value::Type::Boolean:
      return value.boolean;
    case Value::Type::Integer:
      return value.integer != 0;
    case Value::Type::Float:
      return value.floating != 0.0;
    case Value::Type::String: {
      const auto lowered = ascii_lower(value.text);
      if (lowered == "1") return true;
      if (lowered == "0") return false;
      if (auto word = word_value(lowered)) return *word;
      break;
    }
    default:
      break;
  }
  return tl::unexpected(std::string("a boolean"));
}

tl::expected<std::uint64_t, std::string> to_u64(const Value& value) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  switch (value.type) {
    case Value::Type::Integer:
      if (value.integer < 0)
        return tl::unexpected(std::string("an unsigned 64 bit or less integer"));
      return static_cast<std::uint64_t>(value.integer);
    case Value::Type::Boolean:
      return value.boolean ? 1u : 0u;
    case Value::Type::Float: {
      const double rounded = std::round(value.floating);  // halves away from zero
      if (std::isnan(rounded) || rounded <= 0) return 0u;
      if (rounded >= 18446744073709551616.0) return kMax;
      return static_cast<std::uint64_t>(rounded);
    }
    case Value::Type::String: {
      const auto lowered = ascii_lower(value.text);
      if (auto word = word_value(lowered)) return *word ? 1u : 0u;
      std::string_view digits = lowered;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::uint64_t parsed = 0;
      const auto* end = digits.data() + digits.size();
      if (!digits.empty() && digits.front() != '-') {
        const auto result = std::from_chars(digits.data(), end, parsed);
        if (result.ec == std::errc() && result.ptr == end) return parsed;
      }
      break;
    }
    default:
      break;
  }
  return tl::unexpected(std::string("an integer"));
}

tl::expected<float, std::string> to_f32(const Value& value) {
  switch (value.type) {
    case Value::Type::Float:
      return static_cast<float>(value.floating);
    case Value::Type::Integer:
      return static_cast<float>(static_cast<double>(value.integer));
    case Value::Type::Boolean:
      return value.boolean ? 1.0f : 0.0f;
    case Value::Type::String: {
      const auto lowered = ascii_lower(value.text);
      if (auto word = word_value(lowered)) return *word ? 1.0f : 0.0f;
      std::string_view number = lowered;
      if (!number.empty() && number.front() == '+') number.remove_prefix(1);
      double parsed = 0;
      const auto* end = number.data() + number.size();
      if (!number.empty() && number.front() != '+') {
        const auto result = std::from_chars(number.data(), end, parsed);
        if (result.ec == std::errc() && result.ptr == end) return static_cast<float>(parsed);
      }
      break;
    }
    default:
      break;
  }
  return tl::unexpected(std::string("a floating point"));
}

tl::expected<std::string, std::string> to_text(const Value& value) {
  switch (value.type) {
    case Value::Type::String:
    case Value::Type::DateTime:
      return value.text;
    case Value::Type::Boolean:
      return std::string(value.boolean ? "true" : "false");
    case Value::Type::Integer:
      return std::to_string(value.integer);
    case Value::Type::Float:
      return float_text(value.floating);
    default:
      return tl::unexpected(std::string("a string"));
  }
}

tl::expected<RecordReader, std::string> RecordReader::open(const Value& value,
                                                           std::string_view record,
                                                           std::size_t field_count,
                                                           std::string path, std::string file) {
  if (is_scalar(value)) {
    return tl::unexpected(
        fmt::format("invalid type: {}, expected struct {}", describe(value), record));
  }
  RecordReader reader;
  reader.value_ = &value;
  reader.record_ = std::string(record);
  reader.field_count_ = field_count;
  reader.path_ = std::move(path);
  reader.file_ = std::move(file);
  return reader;
}

tl::expected<RecordReader::Field, std::string> RecordReader::next(std::string_view key) {
  const std::size_t index = index_++;
  if (value_->type == Value::Type::Array) {
    if (index >= value_->array.size()) {
      return tl::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                        value_->array.size(), record_, field_count_));
    }
    return Field{&value_->array[index], fmt::format("{}[{}]", path_, index)};
  }
  const Value* found = value_->find(key);
  if (found == nullptr && first_missing_.empty()) first_missing_ = std::string(key);
  return Field{found, path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key)};
}

std::string RecordReader::type_error(const Field& field, std::string_view expected) const {
  return fmt::format("invalid type: {}, expected {} for key `{}` in {}", describe(*field.value),
                     expected, field.path, file_);
}

tl::expected<void, std::string> RecordReader::finish() const {
  if (!first_missing_.empty()) {
    return tl::unexpected(fmt::format("missing field `{}`", first_missing_));
  }
  return {};
}

template <typename T, typename Convert>
tl::expected<void, std::string> RecordReader::read_converted(std::string_view key, Convert convert,
                                                             T& out) {
  auto field = next(key);
  if (!field) return tl::unexpected(std::move(field.error()));
  if (field->value == nullptr) return {};
  auto converted = convert(*field->value);
  if (!converted) return tl::unexpected(type_error(*field, converted.error()));
  out = std::move(*converted);
  return {};
}

tl::expected<void, std::string> RecordReader::read(std::string_view key, bool& out) {
  return read_converted(key, to_bool, out);
}

tl::expected<void, std::string> RecordReader::read_unsigned(std::string_view key, std::uint64_t max,
                                                            std::string_view range_text,
                                                            std::uint64_t& out) {
  auto field = next(key);
  if (!field) return tl::unexpected(std::move(field.error()));
  if (field->value == nullptr) return {};
  auto converted = to_u64(*field->value);
  if (!converted) return tl::unexpected(type_error(*field, converted.error()));
  if (*converted > max) {
    // Range failures are raised after the file context is gone, so they name no file.
    return tl::unexpected(fmt::format("invalid type: {}, expected {} for key `{}`",
                                      describe(*field->value), range_text, field->path));
  }
  out = *converted;
  return {};
}

tl::expected<void, std::string> RecordReader::read(std::string_view key, std::uint8_t& out) {
  std::uint64_t v = out;
  auto r = read_unsigned(key, 255, "an unsigned 8 bit integer", v);
  if (r) out = static_cast<std::uint8_t>(v);
  return r;
}

tl::expected<void, std::string> RecordReader::read(std::string_view key, std::uint32_t& out) {
  std::uint64_t v = out;
  auto r = read_unsigned(key, 4294967295u, "an unsigned 32 bit integer", v);
  if (r) out = static_cast<std::uint32_t>(v);
  return r;
}

tl::expected<void, std::string> RecordReader::read(std::string_view key, std::uint64_t& out) {
  return read_unsigned(key, std::numeric_limits<std::uint64_t>::max(), "", out);
}

tl::expected<void, std::string> RecordReader::read(std::string_view key, float& out) {
  return read_converted(key, to_f32, out);
}

tl::expected<void, std::string> RecordReader::read(std::string_view key, std::string& out) {
  return read_converted(key, to_text, out);
}

}  // namespace platform::toml
