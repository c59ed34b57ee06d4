/*
 * Exercises the cache of kept answers by writing with PutCache, reading back with Cache and
 * HasCache, and looking at the rows with plain SQL where the store's own readers would hide
 * something. The clock moves when a test advances it, so times are compared exactly. The last two
 * tests also tie the owner of a row to HoldsAnything, and the last one reopens a file that has
 * lost its owner column.
 */
#include "store/records_test_util.h"

namespace velkora::store::testing {
namespace {

using CacheTest = RecordsTest;

TEST_F(CacheTest, StatusZeroIsKeptAs200AndAnAbsentBodyReadsBackEmpty) {
  // The 99 is a caller's time that must not come back. Nobodys is left out here and so is false,
  // which makes this a person's answer.
  ASSERT_TRUE(S().PutCache(ctx_, "/api/v1/a", Cached{0, "application/json", "", {}, 99}));
  auto c = S().Cache(ctx_, "/api/v1/a");
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(c->has_value());
  EXPECT_EQ((*c)->Status, 200);
  EXPECT_EQ((*c)->ContentType, "application/json");
  EXPECT_TRUE((*c)->Body.empty());
  // The store's clock sets the time, not the caller.
  EXPECT_EQ((*c)->At, clock_->NowMs());
}

TEST_F(CacheTest, ASecondPutReplacesTheAnswerAndItsTime) {
  ASSERT_TRUE(S().PutCache(ctx_, "k", Cached{200, "text/plain", "\"v1\"", B("first"), 0}));
  // Without this step both writes would carry the same time, and the check of At below could not
  // tell a renewed time from the old one.
  clock_->Advance(std::chrono::milliseconds(5000));
  ASSERT_TRUE(S().PutCache(ctx_, "k", Cached{404, "application/json", "", B("second"), 0}));
  EXPECT_EQ(Count("cache"), 1);
  auto c = S().Cache(ctx_, "k");
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ((*c)->Status, 404);
  EXPECT_EQ((*c)->ContentType, "application/json");
  // The second answer has no ETag, and the first one's must not linger: a replacement takes over
  // every column and merges nothing.
  EXPECT_EQ((*c)->ETag, "");
  EXPECT_EQ((*c)->Body, B("second"));
  EXPECT_EQ((*c)->At, clock_->NowMs());
}

TEST_F(CacheTest, TheBodyIsSealedAndBinaryBodiesSurvive) {
  // The zero bytes, one of them last, would shorten a body that was handled as a C string.
  Bytes picture = {0x89, 'P', 'N', 'G', 0x00, 0xff, 0x00};
  ASSERT_TRUE(S().PutCache(ctx_, "media:1", Cached{200, "image/png", "\"e\"", picture, 0}));
  auto raw = S().Database().QueryRow(ctx_, "SELECT body FROM cache", {}, [&](const Row& r) {
    auto b = r.Blob(0);
    EXPECT_TRUE(b);
    // Sealing adds a fixed number of bytes, so the 7 bytes here are kept as 7 + kOverhead.
    EXPECT_EQ(b->size(), picture.size() + seal::kOverhead);
    EXPECT_NE(*b, picture);
    return Ok();
  });
  // The expectations above sit in the row callback. This makes sure that a row was found and they
  // did run.
  ASSERT_TRUE(raw && *raw);
  auto c = S().Cache(ctx_, "media:1");
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ((*c)->Body, picture);
  EXPECT_EQ((*c)->ETag, "\"e\"");
}

TEST_F(CacheTest, UnknownKeyIsAbsentAndHasCacheCountsRows) {
  auto c = S().Cache(ctx_, "never");
  // A key that was never kept is a success holding an empty optional, not an error.
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->has_value());
  auto has = S().HasCache(ctx_, "never");
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  ASSERT_TRUE(S().PutCache(ctx_, "there", Cached{200, "text/plain", "", B("x"), 0}));
  has = S().HasCache(ctx_, "there");
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
}

// Whose a kept answer is: a person's write makes the row the person's, and
// nobody's write never takes the place of a person's (the row stays as the
// person kept it); HoldsAnything counts only a person's rows.
TEST_F(CacheTest, AnAnswerKeptForNobodyIsNobodysUntilAPersonKeepsIt) {
  struct Case {
    std::string name;
    bool firstNobodys, secondNobodys;
    bool nobodys;      // the row's flag after both writes
    std::string body;  // the row's body after both writes
  };
  const std::vector<Case> cases = {
      {"nobody, then nobody", true, true, true, "second"},
      {"nobody, then a person", true, false, false, "second"},
      {"a person, then a person", false, false, false, "second"},
      {"a person, then nobody", false, true, false, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the table so that the first write of a case is an insert and no owner is carried
    // over from the case before.
    Exec("DELETE FROM cache");
    ASSERT_TRUE(S().PutCache(ctx_, "/api/v1/page",
                             Cached{.Status = 200,
                                    .ContentType = "application/json",
                                    .ETag = "\"a\"",
                                    .Body = B("first"),
                                    .At = 0,
                                    .Nobodys = c.firstNobodys}));
    const std::int64_t firstAt = clock_->NowMs();
    clock_->Advance(std::chrono::milliseconds(1000));
    // This succeeds in the refused case too. With a person's row kept and nobody's answer coming
    // in, both halves of the upsert's WHERE are false, so no row changes and PutCache still
    // returns Ok. The caller is not told that its answer was dropped.
    ASSERT_TRUE(S().PutCache(ctx_, "/api/v1/page",
                             Cached{.Status = 404,
                                    .ContentType = "application/json",
                                    .ETag = "",
                                    .Body = B("second"),
                                    .At = 0,
                                    .Nobodys = c.secondNobodys}));
    EXPECT_EQ(Count("cache"), 1);
    auto got = S().Cache(ctx_, "/api/v1/page");
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->Nobodys, c.nobodys);
    EXPECT_EQ((*got)->Body, B(c.body));
    // A refused write leaves the whole row as it was.
    const bool first = c.body == "first";
    EXPECT_EQ((*got)->Status, first ? 200 : 404);
    EXPECT_EQ((*got)->ETag, first ? "\"a\"" : "");
    EXPECT_EQ((*got)->At, first ? firstAt : clock_->NowMs());
    auto holds = S().HoldsAnything(ctx_);
    ASSERT_TRUE(holds) << holds.error().Text();
    EXPECT_EQ(*holds, !c.nobodys);
  }
}

// A file whose cache rows were kept before their owner was: every row is a
// person's.
TEST_F(CacheTest, RowsKeptBeforeTheColumnArePersons) {
  // Both opens share this one object, so the second store can still open the body that the first
  // one sealed.
  auto secrets = std::make_shared<MemorySecrets>();
  OpenWith(secrets);
  ASSERT_TRUE(S().PutCache(ctx_, "/api/v1/old", Cached{200, "application/json", "", B("x"), 0}));
  ASSERT_TRUE(store_->Close());
  // The store lets go of the file before the test opens the same path by itself and alters the
  // table.
  store_.reset();
  {
    auto db = DB::Open(path_);
    ASSERT_TRUE(db) << db.error().Text();
    // The file as the release before kept it: no column, no count of the part.
    for (const char* sql : {"ALTER TABLE cache DROP COLUMN nobody",
                            "DELETE FROM settings WHERE k = 'schema.cache'"}) {
      auto r = (*db)->Exec(ctx_, sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().Text();
    }
    ASSERT_TRUE((*db)->Close());
  }
  OpenWith(secrets);
  EXPECT_EQ(S().Setting(ctx_, "schema.cache").value_or(""), "1");
  auto got = S().Cache(ctx_, "/api/v1/old");
  ASSERT_TRUE(got && got->has_value()) << (got ? "absent" : got.error().Text());
  EXPECT_EQ((*got)->Body, B("x"));
  EXPECT_FALSE((*got)->Nobodys);
  auto holds = S().HoldsAnything(ctx_);
  ASSERT_TRUE(holds);
  EXPECT_TRUE(*holds);
  // Reads the column directly, because Cache reduces it to zero or not zero.
  auto nobody = QueryInt(S().Database(), ctx_, "SELECT nobody FROM cache");
  ASSERT_TRUE(nobody && *nobody);
  EXPECT_EQ(**nobody, 0);
}

}  // namespace
}  // namespace velkora::store::testing
