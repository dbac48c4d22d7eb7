#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/json/json.h"

namespace json = platform::json;

namespace demo {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
constexpr auto json_record(json::Tag<Size>) {
  return json::record<Size>("Size", json::field("width", &Size::width),
                            json::field("height", &Size::height));
}

struct Item {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::vector<Size> sizes;
  std::optional<std::string> note;  // written as null when absent
  bool operator==(const Item&) const = default;
};
constexpr auto json_record(json::Tag<Item>) {
  using json::field;
  return json::record<Item>("Item", field("id", &Item::id).omit_if_none(),
                            field("name", &Item::name), field("bytes", &Item::bytes).omit_if_none(),
                            field("sizes", &Item::sizes), field("note", &Item::note));
}

struct Options {
  bool flag = true;
  std::uint64_t limit = 60;
  std::string label;
  bool operator==(const Options&) const = default;
};
constexpr auto json_record(json::Tag<Options>) {
  using json::field;
  return json::record<Options>("Options", field("flag", &Options::flag).with_default(),
                               field("limit", &Options::limit).with_default(),
                               field("label", &Options::label));
}

struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  float f32 = 0;
};
constexpr auto json_record(json::Tag<Numbers>) {
  using json::field;
  return json::record<Numbers>(
      "Numbers", field("u8", &Numbers::u8).with_default(),
      field("u16", &Numbers::u16).with_default(), field("u32", &Numbers::u32).with_default(),
      field("u64", &Numbers::u64).with_default(), field("i32", &Numbers::i32).with_default(),
      field("i64", &Numbers::i64).with_default(), field("f64", &Numbers::f64).with_default(),
      field("f32", &Numbers::f32).with_default());
}

struct Stored {
  std::string id;
  std::filesystem::path dir;
  std::map<std::string, std::uint32_t> counts;
  json::Value extra;
};
constexpr auto json_record(json::Tag<Stored>) {
  using json::field;
  return json::record<Stored>("Stored", field("id", &Stored::id), field("dir", &Stored::dir),
                              field("counts", &Stored::counts).with_default(),
                              field("extra", &Stored::extra).with_default());
}

}  // namespace demo

namespace {

template <typename T>
std::string text_error(std::string_view text) {
  auto r = json::from_json<T>(text);
  return r ? "ok" : r.error().to_string();
}

template <typename T>
std::string value_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error().to_string();
  auto r = json::from_value<T>(*v);
  return r ? "ok" : r.error().to_string();
}

}  // namespace

TEST(JsonRecord, ReadsObjectsAndArraysInBothForms) {
  const char* object =
      R"({"name":"n","sizes":[{"width":1,"height":2},[3,4]],"note":null,"selected":true,
          "bytes":[137,80,78,71],"unknown":{"deep":[1,{"x":null}]}})";
  for (auto read :
       {+[](std::string_view t) { return json::from_json<demo::Item>(t); },
        +[](std::string_view t) { return json::from_value<demo::Item>(*json::parse(t)); }}) {
    auto item = read(object);
    ASSERT_TRUE(item) << item.error().to_string();
    EXPECT_EQ(item->id, std::nullopt);
    EXPECT_EQ(item->name, "n");
    EXPECT_EQ(item->bytes, (std::vector<std::uint8_t>{137, 80, 78, 71}));
    EXPECT_EQ(item->sizes, (std::vector<demo::Size>{{1, 2}, {3, 4}}));
    EXPECT_EQ(item->note, std::nullopt);
    EXPECT_EQ(
        json::to_json(*item),
        R"({"name":"n","bytes":[137,80,78,71],"sizes":[{"width":1,"height":2},{"width":3,"height":4}],"note":null})");
    auto as_array = read(R"(["i","n",null,[],"x"])");
    ASSERT_TRUE(as_array) << as_array.error().to_string();
    EXPECT_EQ(*as_array, (demo::Item{"i", "n", std::nullopt, {}, "x"}));
  }
}

TEST(JsonRecord, RefusesShapesFromText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"note":null,"bytes":null})", "missing field `name` at line 1 column 26"},
      {R"({"name":"n","note":null})", "missing field `sizes` at line 1 column 24"},
      {R"({"name":"n","sizes":[],"note":"a","name":"m"})",
       "duplicate field `name` at line 1 column 42"},
      {R"({"name":"n","sizes":[{"width":1,"width":1,"height":2}],"note":null})",
       "duplicate field `width` at line 1 column 41"},
      {R"({"name":"n","sizes":[],"note":null,"x":1,"x":2})", "ok"},
      {R"(["i","n",null])",
       "invalid length 3, expected struct Item with 5 elements at line 1 column 14"},
      {R"([])", "invalid length 0, expected struct Item with 5 elements at line 1 column 2"},
      {R"(["i","n",null,[],null,1])", "trailing characters at line 1 column 23"},
      {R"(null)", "invalid type: null, expected struct Item at line 1 column 4"},
      {R"("item")", "invalid type: string \"item\", expected struct Item at line 1 column 6"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"n","sizes":null,"note":null})",
       "invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"name":"n","bytes":[1,256],"sizes":[],"note":null})",
       "invalid value: integer `256`, expected u8 at line 1 column 26"},
      {R"({"name":"n","bytes":"AAE=","sizes":[],"note":null})",
       "invalid type: string \"AAE=\", expected a sequence at line 1 column 26"},
      {R"({"name":"n","sizes":[{"width":120.0,"height":1}],"note":null})",
       "invalid type: floating point `120.0`, expected u32 at line 1 column 35"},
      {R"({"name":"n","sizes":[{"width":1}],"note":null})",
       "missing field `height` at line 1 column 32"},
      {R"({"name":"n","sizes":[],"note":null} {})", "trailing characters at line 1 column 37"},
      {"{\"name\":\"n\",\"sizes\":[],\"note\":null}\n\n", "ok"},
      {R"({"name":"n",)", "EOF while parsing an object at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<demo::Item>(c.text), c.error) << c.text;
}

TEST(JsonRecord, ParsedValuesGiveTheSameTextsWithoutPositions) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({})", "missing field `name`"},
      {R"({"name":"n","sizes":[],"note":null,"name":"m"})", "ok"},  // the reader kept one
      {R"(["i","n",null])", "invalid length 3, expected struct Item with 5 elements"},
      {R"(["i","n",null,[],null,1])", "invalid length 6, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct Item"},
      {R"({"name":"n","sizes":[[1]],"note":null})",
       "invalid length 1, expected struct Size with 2 elements"},
      {R"({"name":"n","sizes":[[1,-1]],"note":null})", "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<demo::Item>(c.text), c.error) << c.text;
}

TEST(JsonRecord, IntegerKindsAreStrict) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"label":"","u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615})", "ok"},
      {R"({"label":"","i32":-2147483648,"i64":-9223372036854775808,"f64":1,"f32":0.5})", "ok"},
      {R"({"label":"","u8":256})", "invalid value: integer `256`, expected u8"},
      {R"({"label":"","u16":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"label":"","u16":8765.0})", "invalid type: floating point `8765.0`, expected u16"},
      {R"({"label":"","u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"label":"","u32":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"label":"","u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"label":"","u64":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"label":"","u64":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"label":"","i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"label":"","i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"label":"","i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"label":"","f64":"1.5"})", "invalid type: string \"1.5\", expected f64"},
      {R"({"label":"","f32":true})", "invalid type: boolean `true`, expected f32"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<demo::Numbers>(c.text), c.error) << c.text;
}

TEST(JsonRecord, DefaultedFieldsMayBeMissingButNotNull) {
  auto o = json::from_json<demo::Options>(R"({"label":"x"})");
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(*o, (demo::Options{true, 60, "x"}));
  EXPECT_EQ(text_error<demo::Options>(R"({"label":"x","limit":null})"),
            "invalid type: null, expected u64 at line 1 column 25");
  EXPECT_EQ(text_error<demo::Options>(R"({"flag":false})"),
            "missing field `label` at line 1 column 14");
}

TEST(JsonRecord, PathsMapsAndRawValues) {
  auto s = json::from_json<demo::Stored>(
      R"({"id":"a","dir":"/tmp/x","counts":{"b":2,"a":1},"extra":{"k":[1,"v"]}})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->dir, std::filesystem::path("/tmp/x"));
  EXPECT_EQ(s->counts.at("b"), 2u);
  EXPECT_EQ(json::write(s->extra), R"({"k":[1,"v"]})");
  EXPECT_EQ(json::try_to_json(*s).value(),
            R"({"id":"a","dir":"/tmp/x","counts":{"a":1,"b":2},"extra":{"k":[1,"v"]}})");
  EXPECT_EQ(text_error<demo::Stored>(R"({"id":"a","dir":7})"),
            "invalid type: integer `7`, expected path string at line 1 column 17");

  s->dir = std::filesystem::path(std::string("/tmp/\xff"));
  auto written = json::try_to_json(*s);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "path contains invalid UTF-8 characters");
}

TEST(JsonRecord, WritesAlphabeticallyOnRequest) {
  demo::Item item{std::nullopt, "n", std::vector<std::uint8_t>{1}, {{5, 6}}, std::nullopt};
  EXPECT_EQ(json::write(json::sorted_keys(json::to_value(item))),
            R"({"bytes":[1],"name":"n","note":null,"sizes":[{"height":6,"width":5}]})");
}

TEST(JsonRecord, ReadsArgumentMembers) {
  auto args = *json::parse(R"({"limit":5,"name":"x","tags":null,"size":{"width":1}})");
  EXPECT_EQ(json::get_member<std::uint32_t>(args, "limit").value(), 5u);
  EXPECT_EQ(json::get_member<std::optional<std::uint32_t>>(args, "absent").value(), std::nullopt);
  EXPECT_EQ(json::get_member<std::optional<std::vector<std::string>>>(args, "tags").value(),
            std::nullopt);
  EXPECT_EQ(json::get_member<std::string>(args, "absent").error().to_string(),
            "missing field `absent`");
  EXPECT_EQ(json::get_member<std::uint8_t>(args, "name").error().to_string(),
            "invalid type: string \"x\", expected u8");
  EXPECT_EQ(json::get_member<demo::Size>(args, "size").error().to_string(),
            "missing field `height`");
}
