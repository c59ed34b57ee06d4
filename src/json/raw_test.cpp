#include "json/raw.h"

#include <gtest/gtest.h>

#include "json/json.h"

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

namespace velkora::json::raw {
namespace {

// Long texts are skipped in blocks; a byte that matters must be seen at every
// offset, in a block, a word or the tail. The full parser is the judge.
TEST(RawJson, StringsAgreeWithTheParserWhereverTheByteFalls) {
  const std::string_view pieces[] = {"\"", "\\n",  "\\x",      "\\u00e9", "\\u00g9", "\x01", "\x1f",
                                     " ",  "\x7f", "\xc3\xa9", "\\",      "\\\"",    "\\u12"};
  for (std::size_t len : {0, 1, 7, 8, 15, 16, 17, 63, 64, 65, 100, 130}) {
    for (std::size_t at = 0; at <= len; ++at) {
      for (std::string_view piece : pieces) {
        std::string text(len, 'a');
        text.insert(at, piece);
        const std::string literal = "\"" + text + "\"";
        const bool parses = Parse(literal).has_value();
        EXPECT_EQ(Valid(literal), parses) << len << " " << at << " " << piece;
        EXPECT_EQ(Unquote(literal).has_value(), parses) << len << " " << at << " " << piece;
        const std::string inArray = "[" + literal + ",1]";
        EXPECT_EQ(Elements(inArray).has_value(), parses) << len << " " << at << " " << piece;
      }
    }
  }
}

TEST(RawJson, FieldsReadAnObjectOnce) {
  const std::string body = R"({"Kind" : "a", "id":7, "kind": {"x" : [1, 2]}, "a\u0062": "t"})";
  auto fields = Fields(body);
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 4U);
  EXPECT_EQ((*fields)[0].key, "Kind");
  EXPECT_EQ((*fields)[2].value, R"({"x" : [1, 2]})");
  EXPECT_EQ((*fields)[3].key, "ab");
  // Found as Member finds it: any case, the later one winning.
  EXPECT_EQ(Find(*fields, "KIND"), Member(body, "KIND"));
  EXPECT_EQ(Find(*fields, "KIND").value(), R"({"x" : [1, 2]})");
  EXPECT_FALSE(Find(*fields, "none"));
  // Not exactly one object, or a key that does not decode (a lone surrogate).
  for (std::string_view bad : {"[1]", "{\"a\":1", "{\"a\":1} {}", "{\"a\" 1}", "{\"a\":1,}", ""}) {
    EXPECT_FALSE(Fields(bad)) << bad;
  }
  const std::string lone = R"({"\ud800": 1, "b": 2})";
  EXPECT_FALSE(Fields(lone));
  EXPECT_EQ(Member(lone, "b").value(), "2");
  EXPECT_FALSE(Rewrite(lone, {}));
}

TEST(RawJson, RewriteKeepsTheLastWordOnEachKey) {
  struct Case {
    std::string body;
    std::vector<Change> changes;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      // members compacted, nested order kept, keys sorted byte by byte
      {R"({"z": {"b" : 1, "a": [ 2 ]}, "\u00e9": 1, "a\u0062": "x y"})",
       {},
       R"({"ab":"x y","z":{"b":1,"a":[2]},"é":1})"},
      // a duplicate's later value; a change over a member; removed then set; set then removed
      {R"({"a": 1, "a": 2, "b": 3, "c": 4})",
       {{"b", "[ 5 ,6 ]"}, {"c", std::nullopt}, {"c", "7"}, {"d", "8"}, {"d", std::nullopt}},
       R"({"a":2,"b":[5,6],"c":7})"},
      // a compact new value goes as it is; one with white space around is compacted
      {"{}", {{"q", R"([{"a":"  "}])"}, {"r", " \"x\" "}}, R"({"q":[{"a":"  "}],"r":"x"})"},
      // a new value that is not exactly one value
      {"{}", {{"q", "[1] [2]"}}, std::nullopt},
      {"{}", {{"q", "[1, ]"}}, std::nullopt},
      {R"({"a": 1})", {{"a", std::nullopt}, {"b", "\"\\x\""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = Rewrite(c.body, c.changes);
    if (!c.want) {
      EXPECT_FALSE(out) << c.body;
      continue;
    }
    ASSERT_TRUE(out) << c.body;
    EXPECT_EQ(*out, *c.want) << c.body;
    auto fields = Fields(c.body);
    ASSERT_TRUE(fields);
    EXPECT_EQ(Rewrite(*fields, c.changes).value(), *c.want) << c.body;
  }
}

}  // namespace
}  // namespace velkora::json::raw
