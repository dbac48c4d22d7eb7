#include <gtest/gtest.h>

#include <string>

#include "quirewright/tabs.h"

namespace json = platform::json;
using quirewright::tabs::ImageInfo;
using quirewright::tabs::TabInfo;

namespace {

const char* kTab =
    R"({"title":"T","url":"https://a.example/","content":"<p>x</p>","images":[)"
    R"({"id":"i1","url":"a.png","data":"data:image/png;base64,AA==","binary_data":[137,80,78,71],)"
    R"("content_type":"image/png","alt":"A","width":10,"height":20}]})";

std::string wrap(const std::string& image) {
  return R"([{"title":"T","url":"u","content":"c","images":[)" + image + "]}]";
}

std::string read_error(const std::string& text) {
  auto tabs = quirewright::tabs::tabs_from_json(text);
  return tabs ? "ok" : tabs.error().to_string();
}

}  // namespace

TEST(TabRecords, FullTabRoundTripsInDeclarationOrder) {
  auto tabs = quirewright::tabs::tabs_from_json(std::string("[") + kTab + "]");
  ASSERT_TRUE(tabs) << tabs.error().to_string();
  ASSERT_EQ(tabs->size(), 1u);
  const ImageInfo& image = tabs->front().images.at(0);
  EXPECT_EQ(image.binary_data, (std::vector<std::uint8_t>{137, 80, 78, 71}));
  EXPECT_EQ(image.width, 10u);
  EXPECT_EQ(quirewright::tabs::tabs_to_json(*tabs), std::string("[") + kTab + "]");
}

TEST(TabRecords, ReadsTheSameFromParsedArguments) {
  auto value = json::parse(std::string("[") + kTab + "]");
  ASSERT_TRUE(value);
  auto from_value = quirewright::tabs::tabs_from_value(*value);
  ASSERT_TRUE(from_value) << from_value.error().to_string();
  EXPECT_EQ(*from_value, *quirewright::tabs::tabs_from_json(std::string("[") + kTab + "]"));

  auto bad = json::parse(wrap(R"({"url":"a","alt":"b","width":120.0,"height":1})"));
  EXPECT_EQ(quirewright::tabs::tabs_from_value(*bad).error().to_string(),
            "invalid type: floating point `120.0`, expected u32");
}

TEST(TabRecords, SelectedKeyIsIgnoredAndNotWrittenBack) {
  auto with = quirewright::tabs::tabs_from_json(
      R"([{"selected":true,"title":"T","url":"u","content":"c","images":[]}])");
  auto without =
      quirewright::tabs::tabs_from_json(R"([{"title":"T","url":"u","content":"c","images":[]}])");
  ASSERT_TRUE(with);
  EXPECT_EQ(*with, *without);
  EXPECT_EQ(quirewright::tabs::tabs_to_json(*with),
            R"([{"title":"T","url":"u","content":"c","images":[]}])");
}

TEST(TabRecords, MinimalImageWritesFourKeysAndNullIdEqualsMissing) {
  std::string minimal = R"({"url":"a.png","alt":"","width":0,"height":4294967295})";
  auto missing = quirewright::tabs::tabs_from_json(wrap(minimal));
  auto nulls = quirewright::tabs::tabs_from_json(wrap(
      R"({"id":null,"url":"a.png","data":null,"binary_data":null,"content_type":null,"alt":"","width":0,"height":4294967295})"));
  ASSERT_TRUE(missing) << missing.error().to_string();
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_EQ(*missing, *nulls);
  EXPECT_EQ(json::to_json(missing->front().images.front()), minimal);
}

TEST(TabRecords, RefusesWhatTheRecordsDoNotAllow) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {wrap(R"({"url":"a","alt":"b","width":120.0,"height":1})"),
       "invalid type: floating point `120.0`, expected u32 at line 1 column 82"},
      {wrap(R"({"url":"a","data":"AA==","width":1,"height":1})"),
       "missing field `alt` at line 1 column 94"},
      {wrap(R"({"url":"a","alt":"b","width":1,"height":1,"binary_data":[1,256]})"),
       "invalid value: integer `256`, expected u8 at line 1 column 110"},
      {wrap(R"({"url":"a","alt":"b","width":-1,"height":1})"),
       "invalid value: integer `-1`, expected u32 at line 1 column 79"},
      {wrap(R"({"url":"a","alt":"b","width":4294967296,"height":1})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 87"},
      {wrap(R"({"url":"a","alt":7,"width":1,"height":1})"),
       "invalid type: integer `7`, expected a string at line 1 column 66"},
      {wrap(R"({"url":"a","url":"b","alt":"","width":1,"height":1})"),
       "duplicate field `url` at line 1 column 66"},
      {wrap(R"(["i","a",null,null,null,"alt",1])"),
       "invalid length 7, expected struct ImageInfo with 8 elements at line 1 column 80"},
      {wrap(R"("a.png")"),
       "invalid type: string \"a.png\", expected struct ImageInfo at line 1 column 55"},
      {R"([{"title":"T","url":"u","content":"c"}])", "missing field `images` at line 1 column 38"},
      {R"([{"title":"T","url":"u","content":"c","images":null}])",
       "invalid type: null, expected a sequence at line 1 column 51"},
      {R"([{"title":1,"url":"u","content":"c","images":[]}])",
       "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"([["T","u","c"]])",
       "invalid length 3, expected struct TabInfo with 4 elements at line 1 column 14"},
      {R"([42])", "invalid type: integer `42`, expected struct TabInfo at line 1 column 3"},
      {R"({"title":"T"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"([["T","u","c",[]]])", "ok"},
      {R"([["T","u","c",[["i","a",null,[255],"image/png","",1,2]]]])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(TabRecords, OneBadTabFailsTheWholeList) {
  std::string good = R"({"title":"T","url":"u","content":"c","images":[]})";
  EXPECT_FALSE(quirewright::tabs::tabs_from_json("[" + good + "," + good +
                                                 R"(,{"title":"T","url":"u","content":"c"}])"));
}

TEST(TabRecords, DeepNestingIsRefusedNotOverflowed) {
  std::string deep = R"([{"title":"T","url":"u","content":"c","images":[],"x":)" +
                     std::string(5000, '[') + std::string(5000, ']') + "}]";
  EXPECT_EQ(read_error(deep).substr(0, 24), "recursion limit exceeded");
}

TEST(TabRecords, SortedDocumentListsKeysAlphabetically) {
  TabInfo tab{"T",
              "u",
              "c",
              {ImageInfo{std::nullopt, "a.png", std::nullopt, std::vector<std::uint8_t>{1, 2},
                         "image/png", "A", 3, 4}}};
  EXPECT_EQ(
      json::write(quirewright::tabs::tabs_to_sorted_value({tab})),
      R"([{"content":"c","images":[{"alt":"A","binary_data":[1,2],"content_type":"image/png",)"
      R"("height":4,"url":"a.png","width":3}],"title":"T","url":"u"}])");
  EXPECT_EQ(quirewright::tabs::tabs_to_json({}), "[]");
}
