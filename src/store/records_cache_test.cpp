#include "store/records_test_util.h"

namespace velkora::store::testing {
namespace {

using CacheTest = RecordsTest;

TEST_F(CacheTest, StatusZeroIsKeptAs200AndAnAbsentBodyReadsBackEmpty) {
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
  clock_->Advance(std::chrono::milliseconds(5000));
  ASSERT_TRUE(S().PutCache(ctx_, "k", Cached{404, "application/json", "", B("second"), 0}));
  EXPECT_EQ(Count("cache"), 1);
  auto c = S().Cache(ctx_, "k");
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ((*c)->Status, 404);
  EXPECT_EQ((*c)->ContentType, "application/json");
  EXPECT_EQ((*c)->ETag, "");
  EXPECT_EQ((*c)->Body, B("second"));
  EXPECT_EQ((*c)->At, clock_->NowMs());
}

TEST_F(CacheTest, TheBodyIsSealedAndBinaryBodiesSurvive) {
  Bytes picture = {0x89, 'P', 'N', 'G', 0x00, 0xff, 0x00};
  ASSERT_TRUE(S().PutCache(ctx_, "media:1", Cached{200, "image/png", "\"e\"", picture, 0}));
  auto raw = S().Database().QueryRow(ctx_, "SELECT body FROM cache", {}, [&](const Row& r) {
    auto b = r.Blob(0);
    EXPECT_TRUE(b);
    EXPECT_EQ(b->size(), picture.size() + seal::kOverhead);
    EXPECT_NE(*b, picture);
    return Ok();
  });
  ASSERT_TRUE(raw && *raw);
  auto c = S().Cache(ctx_, "media:1");
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ((*c)->Body, picture);
  EXPECT_EQ((*c)->ETag, "\"e\"");
}

TEST_F(CacheTest, UnknownKeyIsAbsentAndHasCacheCountsRows) {
  auto c = S().Cache(ctx_, "never");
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

}  // namespace
}  // namespace velkora::store::testing
