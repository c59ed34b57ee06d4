#include "json/json.h"
#include "store/cells.h"
#include "store/records_test_util.h"

namespace velkora::store::testing {
namespace {

using RevokesTest = RecordsTest;
using PositionsTest = RecordsTest;

std::vector<std::int64_t> revokeIDs(Store& s, const Context& ctx) {
  auto list = s.Revokes(ctx);
  EXPECT_TRUE(list) << list.error().Text();
  std::vector<std::int64_t> ids;
  if (list) {
    for (const Revoke& r : *list) ids.push_back(r.ID);
  }
  return ids;
}

TEST_F(RevokesTest, EachAddIsANewRowAndIdsAreNeverGivenOutAgain) {
  auto none = S().Revokes(ctx_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(S().AddRevoke(ctx_, Revoke{99, "https://api.example", "r1", "a1"}));
  auto list = S().Revokes(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, 1);
  EXPECT_EQ((*list)[0].Base, "https://api.example");
  EXPECT_EQ((*list)[0].Refresh, "r1");
  EXPECT_EQ((*list)[0].Access, "a1");

  ASSERT_TRUE(S().AddRevoke(ctx_, Revoke{1, "https://school.example", "r2", ""}));
  ASSERT_TRUE(S().AddRevoke(ctx_, Revoke{0, "https://api.example", "r3", "a3"}));
  EXPECT_EQ(revokeIDs(S(), ctx_), (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_TRUE(S().DeleteRevoke(ctx_, 2));
  ASSERT_TRUE(S().DeleteRevoke(ctx_, 2));
  EXPECT_EQ(revokeIDs(S(), ctx_), (std::vector<std::int64_t>{1, 3}));
  // Even the highest id, once deleted, is not given out again.
  ASSERT_TRUE(S().DeleteRevoke(ctx_, 3));
  ASSERT_TRUE(S().AddRevoke(ctx_, Revoke{0, "https://api.example", "r4", "a4"}));
  EXPECT_EQ(revokeIDs(S(), ctx_), (std::vector<std::int64_t>{1, 4}));

  // An empty access token is kept and read back empty.
  ASSERT_TRUE(S().AddRevoke(ctx_, Revoke{0, "b", "r5", ""}));
  list = S().Revokes(ctx_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->back().Access, "");
  EXPECT_EQ(list->back().Refresh, "r5");
}

TEST_F(RevokesTest, AFailedAddLeavesNoRowBehind) {
  // The body is written by a second statement, sealed to the new row's id; when
  // that fails, the row inserted before it goes too.
  Exec(
      "CREATE TRIGGER refuse_body BEFORE UPDATE OF body ON pending_revokes "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = S().AddRevoke(ctx_, Revoke{0, "https://api.example", "r", "a"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("refused"), std::string::npos) << r.error().Text();
  EXPECT_EQ(Count("pending_revokes"), 0);
}

TEST_F(RevokesTest, TheBodyIsSealedJSONOfBothTokens) {
  ASSERT_TRUE(S().AddRevoke(ctx_, Revoke{0, "b", "", ""}));
  auto key = S().DataKey(ctx_);
  ASSERT_TRUE(key);
  std::optional<Bytes> cell;
  auto r = S().Database().QueryRow(ctx_, "SELECT body, at FROM pending_revokes", {},
                                   [&](const Row& row) {
                                     cell = row.Blob(0);
                                     EXPECT_EQ(row.Int(1), clock_->NowMs());
                                     return Ok();
                                   });
  ASSERT_TRUE(r && *r && cell);
  auto plain = key->Open(seal::AD("pending_revokes", "1", "body"), *cell);
  ASSERT_TRUE(plain);
  auto body = json::Parse(textOf(*plain));
  ASSERT_TRUE(body);
  EXPECT_EQ(json::Write(*body), "{\"refresh\":\"\",\"access\":\"\"}");
}

TEST_F(RevokesTest, UpdateSealsNewTokensAndKeepsBaseAndTime) {
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(S().AddRevoke(ctx_, Revoke{0, "base" + std::to_string(i), "r", "a"}));
  auto before = QueryInt(S().Database(), ctx_, "SELECT at FROM pending_revokes WHERE id = 3");
  clock_->Advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(S().UpdateRevoke(ctx_, Revoke{3, "ignored", "new refresh", "new access"}));
  ASSERT_TRUE(S().UpdateRevoke(ctx_, Revoke{42, "x", "y", "z"}));  // no such row
  auto list = S().Revokes(ctx_);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[2].Base, "base2");
  EXPECT_EQ((*list)[2].Refresh, "new refresh");
  EXPECT_EQ((*list)[2].Access, "new access");
  EXPECT_EQ((*list)[1].Refresh, "r");
  auto after = QueryInt(S().Database(), ctx_, "SELECT at FROM pending_revokes WHERE id = 3");
  EXPECT_EQ(after->value_or(0), before->value_or(-1));
}

TEST_F(RevokesTest, TokensAreReadWithoutRegardToCase) {
  ASSERT_TRUE(S().AddRevoke(ctx_, Revoke{0, "b", "x", "y"}));
  auto key = S().DataKey(ctx_);
  ASSERT_TRUE(key);
  Bytes cell = key->Seal(seal::AD("pending_revokes", "1", "body"),
                         B("{\"Refresh\":\"R\",\"ACCESS\":\"A\",\"extra\":[1]}"));
  ASSERT_TRUE(S().Database().Exec(ctx_, "UPDATE pending_revokes SET body = ?", {cell}));
  auto list = S().Revokes(ctx_);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ((*list)[0].Refresh, "R");
  EXPECT_EQ((*list)[0].Access, "A");

  cell = key->Seal(seal::AD("pending_revokes", "1", "body"), B("[not json"));
  ASSERT_TRUE(S().Database().Exec(ctx_, "UPDATE pending_revokes SET body = ?", {cell}));
  EXPECT_FALSE(S().Revokes(ctx_));
}

// A wipe that lands between a write's key and its transaction (run from the
// store's step hook, on the writer's own thread): a sign-in to end belongs to
// no generation, so the write takes the new key and is made; under a KeptFor
// value it fails as every write of an earlier generation does. The sign-in
// kept before keeps its id and tokens throughout.
TEST_F(RevokesTest, AWipeBetweenTheKeyAndTheWriteKeepsTheWrite) {
  enum class Op { Add, Update };
  struct Case {
    std::string name;
    Op op;
    bool keptFor;  // the write carries the KeptFor value of the generation before the wipe
    int wipes;     // wipes run between a key and a write, one at each
    bool lands;
  };
  const std::vector<Case> cases = {
      {"add", Op::Add, false, 1, true},
      {"update", Op::Update, false, 1, true},
      {"add, two wipes in a row", Op::Add, false, 2, true},
      {"add for a generation", Op::Add, true, 1, false},
      {"update for a generation", Op::Update, true, 1, false},
      {"add, a wipe at every try", Op::Add, false, 1000, false},
  };
  const auto row = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    int wipesLeft = 0;
    int keys = 0;
    Store::Options options;
    options.onStep = [&](std::string_view step) {
      if (step != "key-taken") return;
      ++keys;
      if (wipesLeft == 0) return;
      --wipesLeft;
      auto w = store_->Wipe(ctx_);
      ASSERT_TRUE(w) << w.error().Text();
    };
    TearDown();
    SetUp();
    (void)store_->Close();
    auto opened = Store::Open(path_, std::make_shared<MemorySecrets>(), options);
    ASSERT_TRUE(opened) << opened.error().Text();
    store_ = std::move(*opened);

    ASSERT_TRUE(S().AddRevoke(ctx_, Revoke{0, "https://a.example", "r1", "a1"}));
    const Context ctx = c.keptFor ? ctx_.WithValue(KeptFor{S().Generation()}) : ctx_;
    wipesLeft = c.wipes;
    keys = 0;
    Result<void> r =
        c.op == Op::Add ? Made(S().AddRevoke(ctx, Revoke{0, "https://b.example", "r2", "a2"}))
                        : S().UpdateRevoke(ctx, Revoke{1, "", "renewed refresh", "renewed access"});
    wipesLeft = 0;
    auto list = S().Revokes(ctx_);
    ASSERT_TRUE(list) << list.error().Text();
    std::vector<std::string> got;
    for (const Revoke& rv : *list) {
      got.push_back(std::to_string(rv.ID) + " " + rv.Base + " " + rv.Refresh + " " + rv.Access);
    }
    std::vector<std::string> want = {"1 https://a.example r1 a1"};
    if (c.lands) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(keys, c.wipes + 1);
      if (c.op == Op::Add) {
        want.push_back("2 https://b.example r2 a2");
      } else {
        want = {"1 https://a.example renewed refresh renewed access"};
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(errStaleKey)) << r.error().Text();
      // Tried again only without a generation, and not for ever.
      if (c.keptFor) {
        EXPECT_EQ(keys, 1);
      } else {
        EXPECT_GT(keys, 1);
        EXPECT_LT(keys, c.wipes);
      }
    }
    EXPECT_EQ(got, want);
  };
  for (const Case& c : cases) row(c);
}

TEST_F(PositionsTest, OnlyAnEqualOrLaterClientTimeReplacesAPosition) {
  struct Step {
    const char* name;
    std::int64_t clientAt;
    std::string body;
    bool stored;
    std::string keptBody;
  };
  const std::vector<Step> steps = {
      {"new", 1000, "{\"seconds\":10}", true, "{\"seconds\":10}"},
      {"later", 2000, "{\"seconds\":20}", true, "{\"seconds\":20}"},
      {"equal", 2000, "{\"seconds\":21}", true, "{\"seconds\":21}"},
      {"earlier", 1999, "{\"seconds\":5}", false, "{\"seconds\":21}"},
      {"no body", 3000, "", true, ""},
  };
  std::int64_t kept = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto stored = S().PutVideoPosition(ctx_, VideoPosition{12, s.body, s.clientAt});
    ASSERT_TRUE(stored) << stored.error().Text();
    EXPECT_EQ(*stored, s.stored);
    if (s.stored) kept = s.clientAt;
    auto p = S().VideoPositionOf(ctx_, 12);
    ASSERT_TRUE(p && p->has_value());
    EXPECT_EQ((*p)->VideoID, 12);
    EXPECT_EQ((*p)->Body, s.keptBody);
    EXPECT_EQ((*p)->ClientAt, kept);
  }
  auto none = S().VideoPositionOf(ctx_, 13);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace velkora::store::testing
