/*
 * Writes videos through the store and checks them twice over: as the store reads them back and,
 * for captions and row counts, as they lie in the table. The fixture's clock stands still until a
 * test moves it, which fixes the write times and with them the order of the list.
 */
#include "store/records_test_util.h"

namespace velkora::store::testing {
namespace {

using VideosTest = RecordsTest;

// The last value is the time, which `PutVideo` replaces with its own.
Video video(std::int64_t id, bool done, std::int64_t bytes,
            std::vector<std::string> captions = {}) {
  return Video{id, "Lesson " + std::to_string(id), 720, bytes, 300, std::move(captions), done, 0};
}

TEST_F(VideosTest, NoCaptionsAreKeptAsAnEmptyArray) {
  ASSERT_TRUE(S().PutVideo(ctx_, video(1, false, 10)));
  // Read straight from the column, because the store's reader would turn a stored `null` into an
  // empty list as well and hide the difference.
  auto text = QueryText(S().Database(), ctx_, "SELECT captions FROM videos WHERE id = 1");
  ASSERT_TRUE(text && text->has_value());
  EXPECT_EQ(**text, "[]");
  auto v = S().VideoByID(ctx_, 1);
  ASSERT_TRUE(v && v->has_value());
  EXPECT_TRUE((*v)->Captions.empty());

  ASSERT_TRUE(S().PutVideo(ctx_, video(2, true, 10, {"en", "fr-CA"})));
  text = QueryText(S().Database(), ctx_, "SELECT captions FROM videos WHERE id = 2");
  EXPECT_EQ(text->value_or(""), "[\"en\",\"fr-CA\"]");
}

TEST_F(VideosTest, ACaptionsTextThatDoesNotReadGivesNoCaptions) {
  ASSERT_TRUE(S().PutVideo(ctx_, video(1, true, 10, {"en"})));
  // In turn: no JSON at all, an object, a list with one item that is no text, and a JSON null.
  for (const char* bad : {"not json", "{\"en\":1}", "[\"en\",3]", "null"}) {
    SCOPED_TRACE(bad);
    auto r = S().Database().Exec(ctx_, "UPDATE videos SET captions = ?", {bad});
    ASSERT_TRUE(r);
    auto v = S().VideoByID(ctx_, 1);
    // Bad captions must not cost the user the video itself.
    ASSERT_TRUE(v && v->has_value()) << (v ? "" : v.error().Text());
    EXPECT_TRUE((*v)->Captions.empty());
  }
}

TEST_F(VideosTest, WrittenAgainReplacesInPlaceAndListsFirst) {
  auto empty = S().Videos(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Written in the order 5, 3, 4, so neither insertion order nor plain id order gives the expected
  // list.
  ASSERT_TRUE(S().PutVideo(ctx_, video(5, false, 100)));
  ASSERT_TRUE(S().PutVideo(ctx_, video(3, true, 50)));
  ASSERT_TRUE(S().PutVideo(ctx_, video(4, true, 50)));
  // Gives the second write of 5 a later time than the other two share.
  clock_->Advance(std::chrono::milliseconds(60'000));
  Video done = video(5, true, 9000, {"en"});
  done.Title = "Final title";
  done.Height = 1080;
  done.At = 1;  // not used
  ASSERT_TRUE(S().PutVideo(ctx_, done));
  EXPECT_EQ(Count("videos"), 3);

  auto list = S().Videos(ctx_);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::int64_t> ids;
  for (const Video& v : *list) ids.push_back(v.ID);
  // Most recently written first; 3 and 4, written in the same millisecond, by id.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 3, 4}));
  const Video& got = (*list)[0];
  EXPECT_EQ(got.Title, "Final title");
  EXPECT_EQ(got.Height, 1080);
  EXPECT_EQ(got.Bytes, 9000);
  EXPECT_EQ(got.Seconds, 300);
  EXPECT_EQ(got.Captions, (std::vector<std::string>{"en"}));
  EXPECT_TRUE(got.Done);
  EXPECT_EQ(got.At, clock_->NowMs());
  EXPECT_TRUE((*list)[1].Done);
}

TEST_F(VideosTest, UnknownVideosAreAbsentAndRemovingThemIsNoError) {
  auto v = S().VideoByID(ctx_, 404);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->has_value());
  ASSERT_TRUE(S().RemoveVideo(ctx_, 404));
  ASSERT_TRUE(S().PutVideo(ctx_, video(1, false, 1)));
  ASSERT_TRUE(S().RemoveVideo(ctx_, 1));
  EXPECT_EQ(Count("videos"), 0);
}

}  // namespace
}  // namespace velkora::store::testing
