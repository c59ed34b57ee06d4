#include "json/raw.h"

#include <gtest/gtest.h>

namespace velkora::json::raw {
namespace {

TEST(RawJson, Compact) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {" { \"a\" : [ 1 , 2.50 , -0e+1 ] ,\n\t\"b\" : \"x  y\" } ",
       R"({"a":[1,2.50,-0e+1],"b":"x  y"})"},
      {R"({"esc":"a\"b\\ \u00e9 \n"})", R"({"esc":"a\"b\\ \u00e9 \n"})"},
      {"[ ]", "[]"},
      {" 12 ", "12"},
      {"\"\xff bytes\"", "\"\xff bytes\""},
      // not exactly one value: unchanged
      {"", ""},
      {"{\"a\":1} trailing", "{\"a\":1} trailing"},
      {"{\"a\": 1,}", "{\"a\": 1,}"},
      {"[1] [2]", "[1] [2]"},
      {"{\"a\": 01}", "{\"a\": 01}"},
      {"\"tab\there\"", "\"tab\there\""},
      {"{\"a\": \"\\x\"}", "{\"a\": \"\\x\"}"},
      {"not json", "not json"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(c.in), c.want) << c.in;
}

TEST(RawJson, DeepNestingDoesNotRecurse) {
  const std::size_t depth = 200000;
  std::string deep(depth, '[');
  deep += std::string(depth, ']');
  EXPECT_TRUE(Valid(deep));
  EXPECT_EQ(Compact(deep).size(), deep.size());
  std::string open(depth, '[');
  EXPECT_EQ(Compact(open), open);
}

TEST(RawJson, MemberKeepsNumbersAsTheyCame) {
  const std::string body =
      R"({"score": 1.50000000000000000001, "Mode":"a", "mode" : {"x": [1, 2]}})";
  EXPECT_EQ(Member(body, "score").value(), "1.50000000000000000001");
  EXPECT_EQ(Member(body, "MODE").value(), "{\"x\": [1, 2]}");
  EXPECT_FALSE(Member(body, "none"));
  EXPECT_FALSE(Member("[1]", "a"));
  EXPECT_FALSE(Member("{\"a\":1", "a"));
}

TEST(RawJson, RewriteCopiesOtherMembersAsTheyStood) {
  const std::string body =
      R"({"zeta": 12345678901234567890123, "alpha" : [1, 2.0], "pw":"x", "zeta": 1.0})";
  const Change changes[] = {{"device", "\"velkora Quenlo on Linux\""}, {"pw", std::nullopt}};
  auto out = Rewrite(body, changes);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"alpha":[1,2.0],"device":"velkora Quenlo on Linux","zeta":1.0})");
  EXPECT_FALSE(Rewrite("[1]", changes));
  const Change bad[] = {{"a", "{"}};
  EXPECT_FALSE(Rewrite("{}", bad));
  EXPECT_EQ(*Rewrite("{}", {}), "{}");
}

}  // namespace
}  // namespace velkora::json::raw

namespace velkora::json::raw {
namespace {

TEST(RawJson, ElementsGiveEachValueAsItStood) {
  struct Case {
    std::string_view text;
    std::optional<std::vector<std::string_view>> want;
  };
  const std::vector<Case> cases = {
      {"[]", std::vector<std::string_view>{}},
      {" [ ] ", std::vector<std::string_view>{}},
      {R"([1.50, "a,]b", {"k": [1, 2]}, null])",
       std::vector<std::string_view>{"1.50", R"("a,]b")", R"({"k": [1, 2]})", "null"}},
      {"[ [[]] ,\n true ]", std::vector<std::string_view>{"[[]]", "true"}},
      {R"({"a": 1})", std::nullopt},
      {"[1,]", std::nullopt},
      {"[1] [2]", std::nullopt},
      {"[1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Elements(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace velkora::json::raw
