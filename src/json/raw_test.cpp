/*
 * Checks raw JSON reading and rewriting against fixed texts, against the full parser, and against
 * slower routes to the same result. The sorted rewrite is judged by decoding a tree, changing its
 * strings in place and encoding it; the rewrite of an object with a list is judged by reading the
 * object, the list and each element separately. A seeded generator feeds random pages to both
 * comparisons. The test rules and changes depend on their arguments alone, so the two routes may
 * visit values in a different order and must still agree, both on the text and on what is refused.
 */
#include "json/raw.h"

#include <gtest/gtest.h>

#include <random>

#include "json/json.h"

namespace velkora::json::raw {
namespace {

// Pins two promises at once: white space goes only outside strings, and text that is not exactly
// one value comes back byte for byte. Because a refusal looks like an unchanged text, the refused
// cases hold white space where they can: "[1] [2]" would lose its blank if the first value were
// taken alone.
TEST(RawJson, Compact) {
  struct Case {
    std::string in, want;
  };
  // Number spelling must survive, so 2.50 keeps its zero and -0e+1 its sign and exponent. The byte
  // 0xff inside a string is accepted although it is not UTF-8, while a bare tab there makes the
  // text invalid and has to be written as an escape.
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
  // Deep enough that one stack frame per level would be likely to exhaust the stack. The closed
  // form must be accepted; the form with no closing brackets must be refused only at its end, and
  // so comes back whole.
  const std::size_t depth = 200000;
  std::string deep(depth, '[');
  deep += std::string(depth, ']');
  EXPECT_TRUE(Valid(deep));
  EXPECT_EQ(Compact(deep).size(), deep.size());
  std::string open(depth, '[');
  EXPECT_EQ(Compact(open), open);
}

// The score has more digits than a double can hold, so a pass through a number type would show.
// "MODE" matches both "Mode" and "mode", and the later one gives the result, with the blank inside
// its array still there because this lookup does not compact. In the last check the member itself
// is whole, but the object is never closed, so nothing is returned.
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
  // One change adds a member and the other removes one. Of the two "zeta" members the later
  // stands, so the long number vanishes and 1.0 is written; "alpha" loses its inner blank but
  // keeps 2.0 as spelled.
  const Change changes[] = {{"device", "\"velkora Quenlo on Linux\""}, {"pw", std::nullopt}};
  auto out = Rewrite(body, changes);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"alpha":[1,2.0],"device":"velkora Quenlo on Linux","zeta":1.0})");
  EXPECT_FALSE(Rewrite("[1]", changes));
  // A single new value that is not valid JSON fails the whole rewrite, even over an empty object,
  // so broken text never reaches the output.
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
  // White space is trimmed around an element but kept within it, and a comma or bracket inside a
  // string must not split or end the array: "a,]b" is one element. An empty array gives an empty
  // list, which is a different answer from the absent result of text that is no array.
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
  // The lengths sit on and beside 8, 16, 64 and 128, where a skip by words or blocks hands over to
  // its tail. The inner loop runs up to and including `len`, so the piece is also tried directly
  // before the closing quote.
  for (std::size_t len : {0, 1, 7, 8, 15, 16, 17, 63, 64, 65, 100, 127, 128, 129, 130, 200, 257}) {
    for (std::size_t at = 0; at <= len; ++at) {
      for (std::string_view piece : pieces) {
        std::string text(len, 'a');
        text.insert(at, piece);
        const std::string literal = "\"" + text + "\"";
        const bool parses = Parse(literal).has_value();
        EXPECT_EQ(Valid(literal), parses) << len << " " << at << " " << piece;
        EXPECT_EQ(Unquote(literal).has_value(), parses) << len << " " << at << " " << piece;
        // Here more text follows the closing quote, so a skip that runs past the end of the string
        // would be noticed, which the bare literal might not show.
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
  // Reading all fields needs every key decoded, so one lone surrogate refuses the object, and the
  // rewrite with it. A lookup of a single member gets past that key and still finds "b".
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
  // Changes apply in order, the last one on a key deciding. In the second case "c" is removed and
  // then set, ending as 7, while "d" is set and then removed and does not appear. Keys sort by
  // bytes, so "é", which starts with 0xC3, comes after "z", which is 0x7A. In the last case the
  // removal of "a" is fine, but the bad escape in the value for "b" fails the whole rewrite.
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
    // The overload that takes fields already read must give the same text as the one that reads
    // the object itself.
    auto fields = Fields(c.body);
    ASSERT_TRUE(fields);
    EXPECT_EQ(Rewrite(*fields, c.changes).value(), *c.want) << c.body;
  }
}

// Objects of `n` members in reverse key order, each key given twice (the
// second value standing), nested `depth` deep.
std::string reversedObjects(int n, int depth) {
  std::string out;
  for (int d = 0; d < depth; ++d) {
    out += "{";
    for (int k = n; k >= 1; --k) {
      // Adding 1000 keeps the keys at four digits for the sizes used here, so byte order equals
      // number order: k1002 sorts before k1010, where plain k2 would sort after k10.
      out += "\"k" + std::to_string(1000 + k) + "\":" + std::to_string(k) + ",";
      out += "\"k" + std::to_string(1000 + k) + "\":\"again " + std::to_string(k) + "\",";
    }
    // This key closes off the comma left by the loop and holds the next level. It is written last
    // but sorts before the "k" keys, so the largest member of each object has to move to the
    // front.
    out += "\"inner\":";
  }
  out += "null";
  for (int d = 0; d < depth; ++d) out += "}";
  return out;
}

// Documents that DecodeFirst reads or refuses, in the shapes that matter to
// a reader that writes them again.
std::vector<std::string> documents() {
  // The texts up to the 5000 nested brackets are read and the rest are refused. The first has
  // words after its value, which the readers must leave alone, and holds 1e400, which is too large
  // for a double, so numbers have to be carried as text.
  return {
      R"( {"b":[1,{"z":1e400,"a":"x\u0041"}],"a":123456789012345678901234567890,"a":-0.5} tail)",
      "01",
      " 12 ",
      "-0.0e+5",
      "true",
      "false x",
      "null",
      R"("a \"text\" \u00e9")",
      "{}",
      "[]",
      R"({"a":{},"b":[],"c":[[],{}]})",
      " { \"b\" : [ 1 , 2.50 ] ,\n\t\"a\" : \"x  y\" , \"c\" : { } } ",
      // a key that is written escaped is the same key written plain
      R"({"b":1,"\u0062":2,"a":3})",
      R"({"\u0062":1,"b":2})",
      // keys that need escapes again, and keys of bytes past ASCII
      "{\"q\\\"\\u00e9\\n\":1,\"\xc3\xa9\":2,\"\xff\":3,\"\\u0000\":4,\"\x7f\":5,\"\xe2\x80\xa8\":"
      "6}",
      "[\"\xff\", \"\\ud83d\\ude00\"]",
      R"({"z":{"y":{"x":1,"w":2},"y":{"b":"s","a":"t"}},"a":[{"d":1,"c":2},{"d":3,"c":4}]})",
      reversedObjects(40, 3),
      reversedObjects(5, 50),
      std::string(5000, '[') + std::string(5000, ']'),
      // refused alike
      "",
      "   ",
      "{",
      "[1,]",
      R"({"a" 1})",
      R"({"a":1,})",
      R"({1:2})",
      "tru",
      "\"open",
      "[1 2]",
      "[01]",
      R"({"\ud800":1})",
      R"({"a":"\x"})",
      "\"tab\there\"",
      "-",
      "[" + std::string(100, '{'),
  };
}

// The rules of the tests: a value's state is worked out from its container's
// state and its key's length (9 for an element), and every string in a state
// that is odd is replaced by its state and its literal.
class NumberingRules final : public Rules {
 public:
  int State(int parent, const std::string_view* key, Value::Kind kind) override {
    ++asked;
    if (kind != Value::Kind::Object && kind != Value::Kind::Array && kind != Value::Kind::String) {
      // Counts questions about numbers, words and null, which the rules must not be asked about;
      // the tests expect this to stay at zero.
      ++wrongKinds;
    }
    // Key lengths are taken modulo 9, so a member adds 0 to 8 and the digit 9 is left for
    // elements. From root state 0, member "a" gets 1, a member "b" inside it gets 11, and an
    // element of an array in state 11 gets 119. The final modulo keeps states below 1000, so deep
    // nesting cannot overflow the int.
    return (parent * 10 + (key != nullptr ? static_cast<int>(key->size() % 9) : 9)) % 1000;
  }
  bool Text(int state, std::string_view literal, std::string& text) override {
    if (state % 2 == 0) return false;
    // The old literal, quotes included, becomes part of the new text, so the result shows which
    // state was passed and which string it was asked about, and it needs escaping when written.
    text = std::to_string(state) + " " + std::string(literal);
    return true;
  }
  int asked = 0;
  int wrongKinds = 0;
};

// The same rewrite over the value tree, as a reader of the whole tree does it.
bool rewriteTree(Value& root, Rules& rules, int rootState) {
  bool changed = false;
  // A worklist takes the place of recursion, because some documents are thousands of levels deep.
  // The pointers in it stay valid since strings are replaced in place and no vector grows or
  // shrinks meanwhile.
  std::vector<std::pair<Value*, int>> todo{{&root, rootState}};
  auto visit = [&](Value& v, int state) {
    if (v.kind == Value::Kind::String) {
      std::string text;
      if (rules.Text(state, v.raw, text)) {
        v = Value::Text(text);
        changed = true;
      }
    } else if (v.kind == Value::Kind::Array || v.kind == Value::Kind::Object) {
      todo.emplace_back(&v, state);
    }
  };
  while (!todo.empty()) {
    auto [v, state] = todo.back();
    todo.pop_back();
    // A root that is itself a string comes straight from the worklist rather than through a
    // container, so it is handled here. A root that is a number, word or null has neither items
    // nor members and falls through the loops.
    if (v->kind == Value::Kind::String) {
      visit(*v, state);
      continue;
    }
    for (auto& item : v->items) {
      if (item.kind == Value::Kind::Array || item.kind == Value::Kind::Object ||
          item.kind == Value::Kind::String) {
        visit(item, rules.State(state, nullptr, item.kind));
      }
    }
    for (auto& [key, value] : v->members) {
      if (value.kind == Value::Kind::Array || value.kind == Value::Kind::Object ||
          value.kind == Value::Kind::String) {
        const std::string_view k = key;
        visit(value, rules.State(state, &k, value.kind));
      }
    }
  }
  return changed;
}

TEST(RawRewriteSorted, WritesWhatEncodeWritesOfTheTree) {
  class Keep final : public Rules {
   public:
    int State(int, const std::string_view*, Value::Kind) override { return 0; }
    bool Text(int, std::string_view, std::string&) override { return false; }
  } keep;
  for (const std::string& text : documents()) {
    auto tree = DecodeFirst(text);
    auto once = RewriteSorted(text, keep, 0);
    // Both readers must refuse the same texts; the comparison of the output then makes sense only
    // for those that were read.
    ASSERT_EQ(static_cast<bool>(once), static_cast<bool>(tree)) << text;
    if (!tree) continue;
    EXPECT_EQ(once->text, Encode(*tree)) << text;
    EXPECT_FALSE(once->changed) << text;
    EXPECT_FALSE(once->droppedChange) << text;
  }
}

TEST(RawRewriteSorted, ReplacesTheStringsTheTreeWouldReplace) {
  std::vector<std::string> texts = documents();
  // Replaced strings in members that a later member of the same key puts out.
  texts.push_back(R"({"ab":"gone","ab":"kept","b":["x",{"cd":"y"}]})");
  // In this text the string "gone" sits in an object that the second "a" replaces with a number.
  // The streaming rewrite meets it before it can know that, while the tree no longer holds it at
  // all.
  texts.push_back(R"({"a":{"b":"gone"},"a":1,"c":"kept"})");
  texts.push_back(R"({"a":{"b":"gone"},"a":1})");
  for (const std::string& text : texts) {
    // The root state shifts the parity of the states below it and decides directly whether a root
    // string is replaced: kept for 0, replaced for 1 and 3. The small reserve of 16 bytes used
    // below is only a hint, and longer texts must still come out whole.
    for (int root : {0, 1, 3}) {
      auto tree = DecodeFirst(text);
      NumberingRules streamed, walked;
      auto once = RewriteSorted(text, streamed, root, 16);
      ASSERT_EQ(static_cast<bool>(once), static_cast<bool>(tree)) << text;
      if (!tree) continue;
      const bool changed = rewriteTree(*tree, walked, root);
      EXPECT_EQ(once->text, Encode(*tree)) << root << " " << text;
      // A change in a member put out counts apart from the changes that stand.
      if (!once->droppedChange) {
        EXPECT_EQ(once->changed, changed) << root << " " << text;
      }
      EXPECT_EQ(streamed.wrongKinds, 0) << text;
    }
  }
  NumberingRules rules;
  // Member "a" has state 1 and "b" in it state 11, so "gone" is replaced; then the second "a" puts
  // that object out. The finished text holds no replaced string, hence `changed` is false and only
  // `droppedChange` is set.
  auto dropped = RewriteSorted(R"({"a":{"b":"gone"},"a":1})", rules, 0);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->text, R"({"a":1})");
  EXPECT_FALSE(dropped->changed);
  EXPECT_TRUE(dropped->droppedChange);
  // Now "c" also has state 1, and its string stays in the document, so both flags are set. Its new
  // text is the state, a blank and the old literal, whose quotes are escaped when written.
  auto both = RewriteSorted(R"({"a":{"b":"gone"},"a":1,"c":"s"})", rules, 0);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->text, R"({"a":1,"c":"1 \"s\""})");
  EXPECT_TRUE(both->changed);
  EXPECT_TRUE(both->droppedChange);
}

TEST(RawRewriteSorted, NewTextsAreQuotedAsValueTextQuotesThem) {
  class Replace final : public Rules {
   public:
    int State(int, const std::string_view*, Value::Kind) override { return 1; }
    bool Text(int, std::string_view literal, std::string& text) override {
      // New texts are handed out in the order of the calls, so this test also relies on array
      // elements being asked about from first to last. Past the end of the list the old literal is
      // used, which keeps the index in range.
      text = next < news.size() ? news[next++] : std::string(literal);
      return true;
    }
    std::vector<std::string> news;
    std::size_t next = 0;
  } rules;
  rules.news = {"/local/a?b=1", "say \"hi\"\n", "caf\xc3\xa9",
                "\xff\x01",     "del\x7f",      std::string(9000, 'l')};
  auto out = RewriteSorted(R"(["a","b","c","d","e","f"])", rules, 0);
  ASSERT_TRUE(out);
  std::string want = "[";
  // Each text is followed by a comma, and the last comma is then overwritten by the closing
  // bracket; this needs at least one text in the list.
  for (const auto& t : rules.news) want += Value::Text(t).raw + ",";
  want.back() = ']';
  EXPECT_EQ(out->text, want);
  EXPECT_TRUE(out->changed);
}

TEST(RawRewriteSorted, DeepNestingDoesNotRecurse) {
  class Keep final : public Rules {
   public:
    int State(int, const std::string_view*, Value::Kind) override { return 0; }
    bool Text(int, std::string_view, std::string&) override { return false; }
  } keep;
  std::string deep(200000, '[');
  // The innermost object has its keys out of order, so sorting still has to happen at full depth.
  // The later check with opening braces alone must be refused, since an object needs a key before
  // any nested value.
  deep += R"({"b":[1],"a":{}})";
  deep += std::string(200000, ']');
  auto out = RewriteSorted(deep, keep, 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, std::string(200000, '[') + R"({"a":{},"b":[1]})" + std::string(200000, ']'));
  EXPECT_FALSE(RewriteSorted(std::string(200000, '{'), keep, 0));
}
}  // namespace
}  // namespace velkora::json::raw

namespace velkora::json::raw {
namespace {

// The changes the tests lay over an element, worked out from its members:
// some elements get none, some an answer, a mark and a spaced reveal, some a
// removal, and now and then a new value that does not read.
std::vector<Change> changesFor(std::span<const Field> element) {
  const auto id = Find(element, "id");
  // The choice comes from the length of the raw id plus its first byte. For id 1 that is 1 + 49 =
  // 50, and 50 % 6 = 2; for the string "1" with its quotes it is 3 + 34 = 37, giving 1. An element
  // without an id gets 0, so no changes.
  const std::size_t n =
      id ? id->size() + (id->empty() ? 0 : static_cast<unsigned char>((*id)[0])) : 0;
  switch (n % 6) {
    case 0:
      return {};
    case 1:
      return {
          {"answer", "\"B\""}, {"correct", "true"}, {"reveal", R"( { "b" : 1 , "a" : [ 2 ] } )"}};
    case 2:
      return {{"answer", "\"say \\\"hi\\\"\""}, {"x", std::nullopt}};
    case 3:
      return {{"Answer", "null"}, {"answer", "\"first\""}, {"answer", "\"second\""}};
    case 4:
      // An unclosed brace is not a value, so a single element that lands here makes the whole page
      // fail. Id 3 does: 1 + 51 = 52, and 52 % 6 = 4.
      return {{"reveal", "{"}};
    default:
      return {{"id", std::nullopt}, {"id", "7"}};
  }
}

// The same rewrite as the page's parts read one after another give it.
std::optional<std::string> rewriteByParts(std::string_view text, std::string_view list,
                                          std::span<const Change> changes) {
  auto page = Fields(text);
  if (!page) return std::nullopt;
  auto found = Find(*page, list);
  if (!found) return std::nullopt;
  auto elements = Elements(*found);
  if (!elements) return std::nullopt;
  std::string written = "[";
  for (std::string_view el : *elements) {
    if (!el.starts_with('{')) return std::nullopt;
    auto fields = Fields(el);
    if (!fields) return std::nullopt;
    // The temporary vector of changes lives until the end of this full expression, which is long
    // enough for the span made from it.
    auto one = Rewrite(*fields, changesFor(*fields));
    if (!one) return std::nullopt;
    // The text starts as a lone bracket, so a size above 1 means that an element has been written
    // and a comma is due.
    if (written.size() > 1) written += ',';
    written += *one;
  }
  written += "]";
  // The list goes first and the caller's changes after it, so a change that names "questions" wins
  // over the list, as one of the page change sets does by removing it.
  std::vector<Change> all{{"questions", written}};
  all.insert(all.end(), changes.begin(), changes.end());
  auto out = Rewrite(*page, all);
  if (!out) return std::nullopt;
  return *out;
}

std::optional<std::string> rewriteListed(std::string_view text, std::string_view list,
                                         std::span<const Change> changes) {
  auto listed = ReadListed(text, list);
  if (!listed) return std::nullopt;
  // Declared outside the callback because the span returned from it must stay valid until the next
  // call; a vector local to the callback would be gone by the time the span is read.
  std::vector<Change> laid;
  auto each = [&](std::span<const Field> element) -> std::span<const Change> {
    laid = changesFor(element);
    return laid;
  };
  auto out = Rewrite(*listed, "questions", each, changes, 64);
  if (!out) return std::nullopt;
  return *out;
}

// Pages of every shape that matters to the rewrite: keys in any order, case
// and spelling, repeated, white space anywhere, values nested and escaped,
// lists that are not lists of objects, keys that do not decode, and pages cut
// short.
class pages {
 public:
  // A fixed seed makes one build of the test produce the same pages on each run, so a failing text
  // can be reproduced.
  explicit pages(unsigned seed) : rng_(seed) {}

  std::string page() {
    std::string out = "{" + space();
    const int members = pick(6);
    bool any = false;
    for (int m = 0; m < members; ++m) {
      if (any) out += "," + space();
      any = true;
      static const char* const keys[] = {
          "\"id\"",         "\"kind\"",      "\"Kind\"",      "\"mode\"",
          "\"questions\"",  "\"questions\"", "\"Questions\"", "\"QUESTION\\u0053\"",
          "\"server_now\"", "\"\xc3\xa9\"",  "\"\\ud800\"",   "\"a\\u0062\"",
          "\"z\""};
      const std::string key = keys[pick(13)];
      out += key + space() + ":" + space();
      // The test looks at the key as spelled, escapes included, so it needs both the small and the
      // capital form to catch the four spellings of the list's key. One time in eight the member
      // gets an arbitrary value in place of a list.
      if (key.find("uestion") != std::string::npos || key.find("UESTION") != std::string::npos) {
        out += pick(8) == 0 ? value(2) : list();
      } else if (key == "\"kind\"" || key == "\"Kind\"") {
        static const char* const kinds[] = {"\"standard\"", "\"cbt\"", "\"st\\u0061ndard\"", "1"};
        out += kinds[pick(4)];
      } else {
        out += value(2);
      }
      out += space();
    }
    out += "}" + space();
    if (pick(20) == 0) out += "x";
    // Cutting a page in half mostly breaks it, but not in each case: "{}" followed by three blanks
    // is five bytes long and keeps its first two, still a whole object.
    if (pick(20) == 0) out.resize(out.size() / 2);
    return out;
  }

 private:
  // Gives 0 to n - 1 inclusive, so it can index an array of n entries directly; `n` must be at
  // least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string space() {
    static const char* const spaces[] = {"", "", "", " ", "\n\t ", "\r\n"};
    return spaces[pick(6)];
  }

  std::string list() {
    std::string out = "[" + space();
    const int n = pick(5);
    for (int e = 0; e < n; ++e) {
      if (e > 0) out += "," + space();
      // Now and then an element is an arbitrary value, often no object, so that the refusal of
      // such lists is exercised in the middle of otherwise good ones.
      out += pick(25) == 0 ? value(1) : element();
      out += space();
    }
    return out + "]";
  }

  std::string element() {
    std::string out = "{" + space();
    const int n = pick(6);
    for (int m = 0; m < n; ++m) {
      if (m > 0) out += "," + space();
      static const char* const keys[] = {
          "\"id\"",   "\"ID\"", "\"answer\"",       "\"Answer\"",   "\"correct\"", "\"reveal\"",
          "\"text\"", "\"x\"",  "\"\\u0061nswer\"", "\"\xce\xa9\"", "\"\\udc00\""};
      // Index 10 is the key that does not decode. It refuses the whole page, so it is drawn apart
      // and rarely; with equal odds few pages would be left to compare.
      const int k = pick(40) == 0 ? 10 : pick(10);
      out += std::string(keys[k]) + space() + ":" + space();
      if (k <= 1) {
        // These spellings steer the choice of changes made from the raw id, so between them they
        // reach each of its six cases.
        static const char* const ids[] = {
            "1", "2", "3", "12", "-4", "1.0", "\"1\"", "null", "99999999999999999999", "0"};
        out += ids[pick(10)];
      } else {
        out += value(2);
      }
    }
    return out + space() + "}";
  }

  std::string value(int depth) {
    // Cases 0 to 5 hold nothing nested, and they are the only ones left at depth 0. Containers
    // pass on `depth - 1`, so value(2) nests at most two of them and the recursion ends.
    switch (pick(depth > 0 ? 9 : 6)) {
      case 0:
        return "null";
      case 1: {
        static const char* const numbers[] = {"0", "-0.50", "1e400", "12345678901234567890",
                                              "2.50E+3"};
        return numbers[pick(5)];
      }
      case 2:
        return pick(2) ? "true" : "false";
      case 3: {
        static const char* const texts[] = {R"("plain")", R"("a \"q\" \\ \u00e9 \n")", "\"\xff\"",
                                            R"("  spaced  ")", "\"\""};
        return texts[pick(5)];
      }
      case 4:
      case 5:
        // Up to 199 letters, long enough for strings that a reader skips in blocks as well as for
        // short ones and the empty one.
        return "\"" + std::string(static_cast<std::size_t>(pick(200)), 't') + "\"";
      case 6: {
        // "b" is written before "a" on purpose of the comparison: an encoder that sorts nested
        // objects would swap them, while a copied member must keep them as they stand.
        std::string out = "{" + space() + R"("b")" + space() + ":" + space() + value(depth - 1) +
                          space() + "," + space() + R"("a":)" + value(depth - 1) + "}";
        return out;
      }
      default: {
        std::string out = "[" + space();
        const int n = pick(3);
        for (int e = 0; e < n; ++e) {
          if (e > 0) out += "," + space();
          out += value(depth - 1);
        }
        return out + space() + "]";
      }
    }
  }

  std::mt19937 rng_;
};

TEST(RawListed, WritesWhatReadingThePartsOneByOneWrites) {
  // The sets cover a spaced new value, removal of the list just written, two changes on one key,
  // and a value that is not JSON, which must fail each page it is laid over.
  const std::vector<Change> pageChanges[] = {
      {{"server_now", "\"2023-11-14T22:13:20Z\""}},
      {{"server_now", " \"now\" "}, {"id", std::nullopt}, {"questions", std::nullopt}},
      {{"kind", "[ 1 , 2 ]"}, {"kind", "\"last\""}},
      {{"z", "{"}},
  };
  std::vector<std::string> texts = {
      R"({"questions":[]})",
      R"({"questions":[{"id":1,"answer":null,"x":1.50},{"id":2,"answer":"own"},{"id":3}]})",
      // the later list stands; the earlier is put out whatever it holds
      R"({"questions":[1],"Questions":[{"id":1}]})",
      R"({"questions":[{"id":1}],"QUESTIONS":[2]})",
      R"({"Questions":[{"id":1,"x":[ 1 , 2 ]}],"kind":"cbt"})",
      // a key that does not decode, in the list or elsewhere
      R"({"questions":[{"\ud800":1}]})",
      R"({"questions":[{"\ud800":1}],"questions":[]})",
      R"({"\ud800":1,"questions":[]})",
      "{\"questions\":[{\"\xff\":1,\"id\":1}]}",
      // not a list of objects
      R"({"questions":{"id":1}})",
      R"({"questions":[{"id":1},[]]})",
      R"({"questions":[{"id":1}]} [])",
      R"({"id":1})",
      R"([{"questions":[]}])",
      "",
  };
  pages generate(20240607);
  for (int n = 0; n < 4000; ++n) texts.push_back(generate.page());
  int listed = 0;
  for (const std::string& text : texts) {
    for (const auto& changes : pageChanges) {
      const auto want = rewriteByParts(text, "questions", changes);
      // Absent results are compared too, so both routes must refuse the same pages and not just
      // write the same text.
      EXPECT_EQ(rewriteListed(text, "questions", changes), want) << text;
      listed += want.has_value();
    }
  }
  // The pages are not all refused: most are written.
  EXPECT_GT(listed, 2000);
}

// Objects put in order that hold members written anew, members left as
// they stood, white space, repeated keys and escaped keys, at every depth.
TEST(RawRewriteSorted, WritesWhatTheTreeWritesOfPagesAtRandom) {
  pages generate(77);
  int written = 0;
  for (int n = 0; n < 3000; ++n) {
    const std::string text = generate.page();
    for (int root : {0, 1, 3}) {
      auto tree = DecodeFirst(text);
      NumberingRules streamed, walked;
      auto once = RewriteSorted(text, streamed, root);
      ASSERT_EQ(static_cast<bool>(once), static_cast<bool>(tree)) << text;
      if (!tree) continue;
      ++written;
      (void)rewriteTree(*tree, walked, root);
      EXPECT_EQ(once->text, Encode(*tree)) << root << " " << text;
    }
  }
  // At most 3000 pages times 3 root states can be counted, so more than two thirds of them must
  // have been read and compared.
  EXPECT_GT(written, 6000);
}

TEST(RawListed, ReadsTheObjectAndItsListInOnePass) {
  const std::string text =
      R"({"kind" : "cbt", "questions" : [ {"id":1, "answer" : null}, {}, {"x":[ 1 ]} ], "b":1})";
  // The list is asked for in capitals and found under its small spelling; the field keeps the key
  // as the text had it.
  auto listed = ReadListed(text, "QUESTIONS");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->fields.size(), 3U);
  EXPECT_EQ(listed->fields[listed->list].key, "questions");
  EXPECT_TRUE(listed->fields[0].compact);
  EXPECT_EQ(Find(listed->fields, "kind").value(), "\"cbt\"");
  ASSERT_EQ(listed->Size(), 3U);
  ASSERT_EQ(listed->Element(0).size(), 2U);
  EXPECT_EQ(listed->Element(0)[1].key, "answer");
  EXPECT_EQ(listed->Element(0)[1].value, "null");
  // The elements share one run of members, cut by end offsets. Here the ends are 2, 2 and 3, so
  // the empty object is the empty range from 2 to 2 and still counts as an element.
  EXPECT_TRUE(listed->Element(1).empty());
  EXPECT_EQ(listed->Element(2)[0].value, "[ 1 ]");
  // The blanks inside the array mean that this value has to be compacted before it is written; the
  // flag on "cbt" above lets that value be copied as it is.
  EXPECT_FALSE(listed->Element(2)[0].compact);
  EXPECT_FALSE(ReadListed(text, "answers"));
}

}  // namespace
}  // namespace velkora::json::raw
