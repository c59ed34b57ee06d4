#include "json/json.h"

#include <gtest/gtest.h>

namespace velkora::json {
namespace {

TEST(Json, FindIgnoresCaseAndLetsTheLaterDuplicateWin) {
  auto v = Parse(R"({"aim":"first","Video_ID":3,"AIM":"second","aim":"third","x":{}})");
  ASSERT_TRUE(v);
  ASSERT_NE(Find(*v, "aim"), nullptr);
  EXPECT_EQ(*Find(*v, "aim"), "third");
  EXPECT_EQ(*Find(*v, "video_id"), 3);
  EXPECT_EQ(Find(*v, "missing"), nullptr);
  EXPECT_EQ(Find(Json::array(), "aim"), nullptr);

  auto w = Parse(R"({"aim":"a","AIM":"b"})");
  EXPECT_EQ(*Find(*w, "Aim"), "b");
}

TEST(Json, StrictIntegers) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t want;
  };
  const Case cases[] = {
      {"3", true, 3},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"3.0", false, 0},
      {"1e2", false, 0},
      {"9223372036854775808", false, 0},
      {"99999999999999999999", false, 0},
      {"\"3\"", false, 0},
      {"true", false, 0},
      {"null", false, 0},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto n = ReadInt64(*v);
    EXPECT_EQ(n.has_value(), c.ok) << c.text;
    if (c.ok && n) {
      EXPECT_EQ(*n, c.want);
    }
  }
  EXPECT_FALSE(ReadInt<std::int32_t>(*Parse("2147483648")));
  EXPECT_EQ(*ReadInt<std::int32_t>(*Parse("-2147483648")), INT32_MIN);
  EXPECT_FALSE(ReadInt<std::uint8_t>(*Parse("-1")));
}

TEST(Json, OtherReaders) {
  EXPECT_EQ(*ReadFloat(*Parse("3")), 3.0);
  EXPECT_EQ(*ReadFloat(*Parse("2.5e-1")), 0.25);
  EXPECT_FALSE(ReadFloat(*Parse("\"1\"")));
  EXPECT_FALSE(Parse("1e999")) << "an overflowing number is refused";
  EXPECT_EQ(*ReadString(*Parse(R"("a\u00e9")")), "a\xc3\xa9");
  EXPECT_FALSE(ReadString(*Parse("1")));
  EXPECT_TRUE(*ReadBool(*Parse("true")));
  EXPECT_FALSE(ReadBool(*Parse("0")));
}

TEST(Json, ParseRefusesBadInputAndDeepNesting) {
  const char* bad[] = {"", "{", "[1,]", "{\"a\":1}x", "tru", "{'a':1}", "[1] [2]"};
  for (const char* b : bad) EXPECT_FALSE(Parse(b)) << b;
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(Parse(deep));
  std::string fine(kMaxDepth, '[');
  fine += std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(fine));
}

TEST(Json, WritersKeepOrderOrSortKeys) {
  Json record;
  record["zeta"] = 1;
  record["alpha"] = nullptr;
  record["list"] = Json::array();
  record["f"] = 3.0;
  record["g"] = 0.1;
  record["tiny"] = 1e-7;
  record["huge"] = 1e21;
  record["text"] = "a\"b\n\x01\xe2\x80\xa8";
  EXPECT_EQ(Write(record),
            R"({"zeta":1,"alpha":null,"list":[],"f":3,"g":0.1,"tiny":1e-7,"huge":1e+21,)"
            R"("text":"a\"b\n\u0001\u2028"})");
  SortedJson map;
  map["status"] = 503;
  map["$schema"] = "desktop:/schemas/ErrorModel.json";
  map["title"] = "Service Unavailable";
  map["detail"] = "x";
  EXPECT_EQ(Write(map),
            R"({"$schema":"desktop:/schemas/ErrorModel.json","detail":"x","status":503,)"
            R"("title":"Service Unavailable"})");
  EXPECT_EQ(Quote("bad\xff"), R"("bad\ufffd")");
}

}  // namespace
TEST(Json, ParseFirstTellsWhereTheFirstValueEnds) {
  struct Case {
    std::string_view text;
    std::size_t end;
  };
  for (const Case& c : {Case{R"({"a":[1,2]})", 11}, Case{R"(  {"a":1} {"b":2})", 9},
                        Case{"null x", 4}, Case{"\"s\" ", 3}, Case{"[] ]", 2}}) {
    auto first = ParseFirst(c.text);
    ASSERT_TRUE(first) << c.text;
    EXPECT_EQ(first->end, c.end) << c.text;
  }
  auto v = ParseFirst(R"({"a":[true]} trailing)");
  ASSERT_TRUE(v);
  EXPECT_EQ(Write(v->value), R"({"a":[true]})");

  // What the value itself holds is refused as Parse refuses it.
  for (std::string_view bad : {"", "   ", "{", R"({"a":1e400} x)", "[1,]", "\"\xff\""}) {
    EXPECT_FALSE(ParseFirst(bad)) << bad;
  }
  const std::string deep = std::string(10000, '[') + std::string(10000, ']') + " x";
  auto d = ParseFirst(deep);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Text().find("nested"), std::string::npos) << d.error().Text();
}

}  // namespace velkora::json
