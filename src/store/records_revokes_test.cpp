#include "json/json.h"
#include "store/cells.h"
#include "store/records_test_util.h"

namespace velkora::store::testing {
namespace {

using RevokesTest = RecordsTest;
using PositionsTest = RecordsTest;

// A conditional write that did not write counts as a failure here.
Result<void> Wrote(const Result<bool>& r) {
  if (!r) return Fail(r.error());
  if (!*r) return Fail("the row did not hold the pair");
  return Ok();
}

// The sign-ins to end as "id base refresh access", in id order.
std::vector<std::string> revokeLines(Store& s, const Context& ctx) {
  auto list = s.Revokes(ctx);
  EXPECT_TRUE(list) << list.error().Text();
  std::vector<std::string> out;
  if (list) {
    for (const Revoke& r : *list) {
      out.push_back(std::to_string(r.ID) + " " + r.Base + " " + r.Refresh + " " + r.Access);
    }
  }
  return out;
}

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
  EXPECT_EQ(S().DeleteRevoke(ctx_, 2, "r2"), Result<bool>(true));
  EXPECT_EQ(S().DeleteRevoke(ctx_, 2, "r2"), Result<bool>(false));
  EXPECT_EQ(revokeIDs(S(), ctx_), (std::vector<std::int64_t>{1, 3}));
  // Even the highest id, once deleted, is not given out again.
  EXPECT_EQ(S().DeleteRevoke(ctx_, 3, "r3"), Result<bool>(true));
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
  EXPECT_EQ(S().UpdateRevoke(ctx_, Revoke{3, "ignored", "new refresh", "new access"}, "r"),
            Result<bool>(true));
  EXPECT_EQ(S().UpdateRevoke(ctx_, Revoke{42, "x", "y", "z"}, "r"), Result<bool>(false));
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
    Result<void> r = c.op == Op::Add
                         ? Made(S().AddRevoke(ctx, Revoke{0, "https://b.example", "r2", "a2"}))
                         : Wrote(S().UpdateRevoke(
                               ctx, Revoke{1, "", "renewed refresh", "renewed access"}, "r1"));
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

// An update or a deletion acts on a row only while it holds the refresh
// token the caller ended or renewed from; otherwise it does nothing and says
// so. A row whose body does not open holds no pair anybody has, and stays.
TEST_F(RevokesTest, UpdatesAndDeletionsActOnlyOnTheRowAsItIsNow) {
  enum class Op { Update, Delete };
  struct Case {
    std::string name;
    Op op;
    std::int64_t id;
    std::string ifRefresh;
    bool spoil;  // row 1's body is sealed under another key first
    bool acts;
    std::vector<std::string> after;  // the rows that open afterwards
  };
  const std::vector<std::string> both = {"1 https://a.example r1 a1", "2 https://b.example r2 a2"};
  const std::vector<Case> cases = {
      {"update with the current refresh",
       Op::Update,
       1,
       "r1",
       false,
       true,
       {"1 https://a.example R2 A2", "2 https://b.example r2 a2"}},
      {"update with a stale refresh", Op::Update, 1, "r0", false, false, both},
      {"update with another row's refresh", Op::Update, 1, "r2", false, false, both},
      {"update of a row that is gone", Op::Update, 9, "r1", false, false, both},
      {"delete with the current refresh",
       Op::Delete,
       2,
       "r2",
       false,
       true,
       {"1 https://a.example r1 a1"}},
      {"delete with a stale refresh", Op::Delete, 2, "r0", false, false, both},
      {"delete with an empty refresh", Op::Delete, 2, "", false, false, both},
      {"delete of a row whose body does not open", Op::Delete, 1, "r1", true, false, {}},
      {"update of a row whose body does not open", Op::Update, 1, "r1", true, false, {}},
  };
  const auto row = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(S().AddRevoke(ctx_, Revoke{0, "https://a.example", "r1", "a1"}));
    ASSERT_TRUE(S().AddRevoke(ctx_, Revoke{0, "https://b.example", "r2", "a2"}));
    if (c.spoil) {
      auto other = seal::Generate();
      ASSERT_TRUE(other);
      auto key = seal::ParseKey(*other);
      ASSERT_TRUE(key);
      Bytes cell = key->Seal(seal::AD("pending_revokes", "1", "body"),
                             B(R"({"refresh":"r1","access":"a1"})"));
      ASSERT_TRUE(
          S().Database().Exec(ctx_, "UPDATE pending_revokes SET body = ? WHERE id = 1", {cell}));
    }
    const std::vector<std::string> dumped = Dump("pending_revokes");
    auto r = c.op == Op::Update
                 ? S().UpdateRevoke(ctx_, Revoke{c.id, "ignored", "R2", "A2"}, c.ifRefresh)
                 : S().DeleteRevoke(ctx_, c.id, c.ifRefresh);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.acts);
    if (!c.acts) {
      EXPECT_EQ(Dump("pending_revokes"), dumped);
    }
    if (c.spoil) {
      EXPECT_EQ(Count("pending_revokes"), 2);
    } else {
      EXPECT_EQ(revokeLines(S(), ctx_), c.after);
    }
  };
  for (const Case& c : cases) row(c);
}

// A replay works from the list it read: another ending renews the pair of a
// row meanwhile, and the replay's deletion of the row it read must not take
// the renewed pair with it.
TEST_F(RevokesTest, AReplayFromAnOlderReadingLeavesARenewedRowInPlace) {
  ASSERT_TRUE(S().AddRevoke(ctx_, Revoke{0, "https://x.example", "rx", "ax"}));
  ASSERT_TRUE(S().AddRevoke(ctx_, Revoke{0, "https://a.example", "R1", "A1"}));
  auto read = S().Revokes(ctx_);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);

  // The ending of A renews to R2 and keeps it in A's row.
  EXPECT_EQ(S().UpdateRevoke(ctx_, Revoke{2, "", "R2", "A2"}, "R1"), Result<bool>(true));
  // The replay ends what it read and deletes by what it read.
  for (const Revoke& rv : *read) {
    auto d = S().DeleteRevoke(ctx_, rv.ID, rv.Refresh);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(*d, rv.ID == 1) << rv.ID;
  }
  EXPECT_EQ(revokeLines(S(), ctx_), (std::vector<std::string>{"2 https://a.example R2 A2"}));
  // A write from the older reading does not undo the renewal either.
  EXPECT_EQ(S().UpdateRevoke(ctx_, Revoke{2, "", "R1", "A1"}, "R1"), Result<bool>(false));
  EXPECT_EQ(revokeLines(S(), ctx_), (std::vector<std::string>{"2 https://a.example R2 A2"}));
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
