#include "platform/toml/toml.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace t = platform::toml;

// The value of `v = ...` in a one-line document.
t::Value value_of(const std::string& literal) {
  auto doc = t::parse("v = " + literal);
  EXPECT_TRUE(doc) << literal << ": " << doc.error();
  return *doc->find("v");
}

TEST(Toml, Describe) {
  const std::pair<const char*, const char*> cases[] = {
      {"true", "boolean `true`"},
      {"-1", "64-bit integer `-1`"},
      {"2.5", "floating point `2.5`"},
      {"1.0", "floating point `1`"},
      {"\"maybe\"", "string \"maybe\""},
      {"{ a = 1 }", "map"},
      {"[1]", "sequence"},
  };
  for (const auto& [literal, text] : cases) EXPECT_EQ(t::describe(value_of(literal)), text);
}

TEST(Toml, BooleanConversion) {
  const std::pair<const char*, bool> accepted[] = {
      {"true", true},    {"0", false},         {"3", true},     {"0.0", false},
      {"\"Yes\"", true}, {"\"ON\"", true},     {"\"1\"", true}, {"\"off\"", false},
      {"\"No\"", false}, {"\"false\"", false},
  };
  for (const auto& [literal, expected] : accepted) {
    auto v = t::to_bool(value_of(literal));
    ASSERT_TRUE(v) << literal;
    EXPECT_EQ(*v, expected) << literal;
  }
  for (const char* literal : {"\"maybe\"", "[true]", "{ a = 1 }", "1979-05-27"}) {
    EXPECT_EQ(t::to_bool(value_of(literal)).error(), "a boolean") << literal;
  }
}

TEST(Toml, UnsignedConversion) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::pair<const char*, std::uint64_t> accepted[] = {
      {"300", 300},   {"true", 1},    {"2.5", 3},         {"2.4", 2},
      {"-2.5", 0},    {"1e30", kMax}, {"nan", 0},         {"\"+42\"", 42},
      {"\"yes\"", 1}, {"\"Off\"", 0}, {"\"4096\"", 4096},
  };
  for (const auto& [literal, expected] : accepted) {
    auto v = t::to_u64(value_of(literal));
    ASSERT_TRUE(v) << literal;
    EXPECT_EQ(*v, expected) << literal;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"-1", "an unsigned 64 bit or less integer"},
      {"\"-1\"", "an integer"},
      {"\"12x\"", "an integer"},
      {"\"99999999999999999999\"", "an integer"},
      {"[1]", "an integer"},
      {"{ a = 1 }", "an integer"},
  };
  for (const auto& [literal, expected] : refused) {
    EXPECT_EQ(t::to_u64(value_of(literal)).error(), expected) << literal;
  }
}

TEST(Toml, FloatAndTextConversion) {
  const std::pair<const char*, float> floats[] = {
      {"1", 1.0f}, {"0.1", 0.1f}, {"false", 0.0f}, {"\"yes\"", 1.0f}, {"\"+2.5\"", 2.5f},
  };
  for (const auto& [literal, expected] : floats) {
    auto v = t::to_f32(value_of(literal));
    ASSERT_TRUE(v) << literal;
    EXPECT_EQ(*v, expected) << literal;
  }
  EXPECT_EQ(t::to_f32(value_of("\"warm\"")).error(), "a floating point");
  EXPECT_EQ(t::to_f32(value_of("[]")).error(), "a floating point");

  const std::pair<const char*, const char*> texts[] = {
      {"\"temp\"", "temp"},
      {"true", "true"},
      {"42", "42"},
      {"1.0", "1"},
      {"0.1", "0.1"},
      {"1e20", "100000000000000000000"},
      {"1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z"},
  };
  for (const auto& [literal, expected] : texts) {
    auto v = t::to_text(value_of(literal));
    ASSERT_TRUE(v) << literal;
    EXPECT_EQ(*v, expected) << literal;
  }
  EXPECT_EQ(t::to_text(value_of("[\"a\"]")).error(), "a string");
}

TEST(Toml, NamesAreLowerCasedAndMerged) {
  auto doc = t::parse("[EPUB]\nInclude_TOC = false\nx = 1\n[epub]\nINCLUDE_toc = true\n");
  ASSERT_TRUE(doc) << doc.error();
  const t::Value* epub = doc->find("epub");
  ASSERT_NE(epub, nullptr);
  ASSERT_EQ(epub->table.size(), 2u);
  EXPECT_TRUE(epub->find("include_toc")->boolean);  // the later one wins
  EXPECT_EQ(epub->find("x")->integer, 1);
}

TEST(Toml, SyntaxErrorsCarryTheirPosition) {
  auto doc = t::parse("[epub]\ninclude_toc = = true\n");
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().find("at line 2 column"), std::string::npos) << doc.error();
}

TEST(Toml, RecordReaderTexts) {
  struct Out {
    bool flag = false;
    std::uint8_t depth = 0;
  };
  auto read = [](const std::string& document) -> tl::expected<Out, std::string> {
    auto doc = t::parse(document);
    if (!doc) return tl::unexpected(doc.error());
    auto root = t::RecordReader::open(*doc, "Root", 1, "", "/cfg.toml");
    Out out;
    auto r = root->read_record("rec",
                               [&](const t::Value& v, std::string path,
                                   const std::string& file) -> tl::expected<void, std::string> {
                                 auto rec =
                                     t::RecordReader::open(v, "Rec", 2, std::move(path), file);
                                 if (!rec) return tl::unexpected(rec.error());
                                 if (auto e = rec->read("flag", out.flag); !e) return e;
                                 if (auto e = rec->read("depth", out.depth); !e) return e;
                                 return rec->finish();
                               });
    if (!r) return tl::unexpected(r.error());
    if (auto e = root->finish(); !e) return tl::unexpected(e.error());
    return out;
  };
  const std::pair<const char*, const char*> cases[] = {
      {"", "missing field `rec`"},
      {"[rec]\nflag = true", "missing field `depth`"},
      {"[rec]\ndepth = 1", "missing field `flag`"},
      {"[rec]\nflag = \"maybe\"",  // a type error comes before the missing key
       "invalid type: string \"maybe\", expected a boolean for key `rec.flag` in /cfg.toml"},
      {"[rec]\nflag = 1\ndepth = 256",
       "invalid type: 64-bit integer `256`, expected an unsigned 8 bit integer for key "
       "`rec.depth`"},
      {"rec = 1", "invalid type: 64-bit integer `1`, expected struct Rec"},
      {"rec = [true]", "invalid length 1, expected struct Rec with 2 elements"},
      {"rec = [true, -3]",
       "invalid type: 64-bit integer `-3`, expected an unsigned 64 bit or less integer for key "
       "`rec[1]` in /cfg.toml"},
  };
  for (const auto& [document, text] : cases) {
    auto r = read(document);
    ASSERT_FALSE(r) << document;
    EXPECT_EQ(r.error(), text) << document;
  }
  auto ok = read("rec = [\"yes\", 255, \"extra\"]");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->flag);
  EXPECT_EQ(ok->depth, 255);
}

}  // namespace
