// What every reader makes of a sealed cell that does not open, and what every
// sealed operation does when the data key cannot be had.
#include <functional>

#include "seal/key.h"
#include "store/records_test_util.h"

namespace velkora::store::testing {
namespace {

using UnreadableTest = RecordsTest;

// What a read gave: an error, or whether something was found.
struct Outcome {
  // Set when the read itself failed. In that case `present` stays false, so a failed read is never
  // taken for one that found something.
  std::optional<Error> err;
  // For a single record this says whether the optional holds a value, for a list whether it has at
  // least one item.
  bool present = false;
};

// The two overloads bring every reader in the table below to one shape, so one loop can judge them
// all. This one takes readers of a single record.
template <class T>
Outcome outcomeOf(const Result<std::optional<T>>& r) {
  if (!r) return {r.error(), false};
  return {std::nullopt, r->has_value()};
}
// Takes readers of a list. An empty list counts as nothing found, which lets the check made before
// the copy catch a setup that stored no rows.
template <class T>
Outcome outcomeOf(const Result<std::vector<T>>& r) {
  if (!r) return {r.error(), false};
  return {std::nullopt, !r->empty()};
}

// The first answer means no error and nothing found: the damaged record looks as if it had never
// been kept. The other two go through the same checks and differ only in what the caller loses,
// one record or the whole list, even when the other row still opens.
enum class Answer { Absent, AbsentWithError, ListFails };

// One reader and the damage done to its data. The copied cell is properly sealed under the same
// key, but a cell is bound to its table, row id and column, so the other row's bytes do not open
// in their new place. That gives an unreadable cell without a second key or made-up bytes.
struct Case {
  const char* name;
  std::function<void(Store&, const Context&)> keep;  // two records
  const char* copy;  // SQL that copies one record's sealed cell into the other's
  std::function<Outcome(Store&, const Context&)> read;
  Answer answer;
  const char* text;  // of the error
};

// A failed ASSERT leaves only the function it stands in. After a failure here the helper that
// called it goes on, and the test is marked as failed all the same.
void must(const Result<void>& r) {
  ASSERT_TRUE(r) << r.error().Text();
}

// Both downloads share session 40, and each brings one marking key whose question id equals its
// own number. The rows in `marking_keys` are therefore 40:1 and 40:2, which lets the `Key` case
// use this setup as well as the two download cases.
void twoDownloads(Store& s, const Context& ctx) {
  for (std::int64_t id : {1, 2}) {
    Download d;
    d.Key = "pack:" + std::to_string(id);
    d.Kind = "pack";
    d.Title = "Pack " + std::to_string(id);
    d.SubjectID = 3;
    d.Questions = 2;
    d.SessionID = 40;
    must(s.PutDownload(ctx, d, {}, {{id, "mcq", "{\"correct\":\"a\"}"}}));
  }
}
// Each row gets an answer and a reveal, so both sealed columns hold something to copy. The row ids
// are session and question, 5:1 and 5:2, and these come back in the error texts.
void twoGiven(Store& s, const Context& ctx) {
  for (std::int64_t q : {1, 2}) {
    auto r = s.PutGiven(ctx, 5, Given{q, "answer", true, "{\"r\":1}"});
    ASSERT_TRUE(r) << r.error().Text();
  }
}
// Both questions belong to subject 4, so the list read by subject would hold two items, and one
// bad body is enough to fail it.
void twoTheoryQuestions(Store& s, const Context& ctx) {
  must(s.KeepTheoryQuestions(ctx, 4, {{1, 4, "{\"id\":1}"}, {2, 4, "{\"id\":2}"}}));
}
// Marking each answer fills `result`, which the first write leaves without a score. One case then
// copies `sent` into `result` within row a: the row id is the same there, so that case shows that
// the column takes part in the binding too.
void twoTheoryAnswers(Store& s, const Context& ctx) {
  for (const char* id : {"a", "b"}) {
    must(s.PutTheoryAnswer(ctx, TheoryAnswer{id, 1, 4, "{\"text\":1}", {}, 0, {}}));
    must(s.TheoryMarked(ctx, id, "{\"score\":1}"));
  }
}
// The two titles are the same text on purpose or not, it makes no difference: the cell of video 1
// still does not open in the row of video 2, because the row id is bound in as well as the
// content.
void twoVideos(Store& s, const Context& ctx) {
  for (std::int64_t id : {1, 2}) must(s.PutVideo(ctx, Video{id, "V", 720, 1, 1, {}, true, 0}));
}

TEST_F(UnreadableTest, EveryReaderAnswersAsItsRecordRequires) {
  // The tail shared by the expected errors. A case adds only the name of its record in front, and
  // cases that expect no error leave that name empty.
  const std::string unreadable = ": seal: unreadable with this key";
  const std::vector<Case> cases = {
      {"Cache",
       [](Store& s, const Context& ctx) {
         // Two rows are needed, as the copy takes the body of b and puts it under the key a.
         for (const char* k : {"a", "b"}) must(s.PutCache(ctx, k, Cached{200, "t", "", B("x"), 0}));
       },
       "UPDATE cache SET body = (SELECT body FROM cache WHERE key = 'b') WHERE key = 'a'",
       [](Store& s, const Context& ctx) { return outcomeOf(s.Cache(ctx, "a")); }, Answer::Absent,
       ""},
      {"Key", twoDownloads,
       "UPDATE marking_keys SET reveal = (SELECT reveal FROM marking_keys WHERE question_id = 2) "
       "WHERE question_id = 1",
       [](Store& s, const Context& ctx) { return outcomeOf(s.Key(ctx, 40, 1)); }, Answer::Absent,
       ""},
      {"DownloadByKey", twoDownloads,
       "UPDATE downloads SET title = (SELECT title FROM downloads WHERE key = 'pack:2') "
       "WHERE key = 'pack:1'",
       [](Store& s, const Context& ctx) { return outcomeOf(s.DownloadByKey(ctx, "pack:1")); },
       Answer::AbsentWithError, "download pack:1"},
      {"Downloads", twoDownloads,
       "UPDATE downloads SET title = (SELECT title FROM downloads WHERE key = 'pack:2') "
       "WHERE key = 'pack:1'",
       [](Store& s, const Context& ctx) { return outcomeOf(s.Downloads(ctx)); }, Answer::ListFails,
       "download pack:1"},
      {"GivenIn answer", twoGiven,
       "UPDATE given SET answer = (SELECT answer FROM given WHERE question_id = 2) "
       "WHERE question_id = 1",
       [](Store& s, const Context& ctx) { return outcomeOf(s.GivenIn(ctx, 5)); }, Answer::ListFails,
       "answer 5:1"},
      {"GivenIn reveal", twoGiven,
       "UPDATE given SET reveal = (SELECT reveal FROM given WHERE question_id = 1) "
       "WHERE question_id = 2",
       [](Store& s, const Context& ctx) { return outcomeOf(s.GivenIn(ctx, 5)); }, Answer::ListFails,
       "answer 5:2"},
      {"KeptTheoryQuestions", twoTheoryQuestions,
       "UPDATE theory_questions SET body = (SELECT body FROM theory_questions "
       "WHERE question_id = 2) WHERE question_id = 1",
       [](Store& s, const Context& ctx) { return outcomeOf(s.KeptTheoryQuestions(ctx, 4)); },
       Answer::ListFails, "theory question 1"},
      {"TheoryQuestionByID", twoTheoryQuestions,
       "UPDATE theory_questions SET body = (SELECT body FROM theory_questions "
       "WHERE question_id = 2) WHERE question_id = 1",
       [](Store& s, const Context& ctx) { return outcomeOf(s.TheoryQuestionByID(ctx, 1)); },
       Answer::AbsentWithError, "theory question 1"},
      {"TheoryAnswers", twoTheoryAnswers,
       "UPDATE theory_answers SET result = (SELECT result FROM theory_answers WHERE id = 'b') "
       "WHERE id = 'a'",
       [](Store& s, const Context& ctx) { return outcomeOf(s.TheoryAnswers(ctx)); },
       Answer::ListFails, "theory answer a"},
      {"TheoryAnswerByID sent", twoTheoryAnswers,
       "UPDATE theory_answers SET sent = (SELECT sent FROM theory_answers WHERE id = 'b') "
       "WHERE id = 'a'",
       [](Store& s, const Context& ctx) { return outcomeOf(s.TheoryAnswerByID(ctx, "a")); },
       Answer::AbsentWithError, "theory answer a"},
      {"TheoryAnswerByID result", twoTheoryAnswers,
       "UPDATE theory_answers SET result = (SELECT sent FROM theory_answers WHERE id = 'a') "
       "WHERE id = 'a'",
       [](Store& s, const Context& ctx) { return outcomeOf(s.TheoryAnswerByID(ctx, "a")); },
       Answer::AbsentWithError, "theory answer a"},
      {"Videos", twoVideos,
       "UPDATE videos SET title = (SELECT title FROM videos WHERE id = 1) WHERE id = 2",
       [](Store& s, const Context& ctx) { return outcomeOf(s.Videos(ctx)); }, Answer::ListFails,
       "video 2"},
      {"VideoByID", twoVideos,
       "UPDATE videos SET title = (SELECT title FROM videos WHERE id = 1) WHERE id = 2",
       [](Store& s, const Context& ctx) { return outcomeOf(s.VideoByID(ctx, 2)); },
       Answer::AbsentWithError, "video 2"},
      {"Revokes",
       [](Store& s, const Context& ctx) {
         // The copy below names rows 1 and 2. AUTOINCREMENT gives those numbers in a table that
         // has had no rows, so this case depends on starting from a new store.
         for (const char* t : {"r1", "r2"}) must(Made(s.AddRevoke(ctx, Revoke{0, "b", t, t})));
       },
       "UPDATE pending_revokes SET body = (SELECT body FROM pending_revokes WHERE id = 1) "
       "WHERE id = 2",
       [](Store& s, const Context& ctx) { return outcomeOf(s.Revokes(ctx)); }, Answer::ListFails,
       "sign-in to end 2"},
      {"VideoPositionOf",
       [](Store& s, const Context& ctx) {
         // The write answers with a flag inside the result, and both must be true: the call went
         // through and the position was taken.
         for (std::int64_t v : {1, 2}) {
           auto r = s.PutVideoPosition(ctx, VideoPosition{v, "{}", 1});
           ASSERT_TRUE(r && *r);
         }
       },
       "UPDATE video_positions SET body = (SELECT body FROM video_positions WHERE video_id = 2) "
       "WHERE video_id = 1",
       [](Store& s, const Context& ctx) { return outcomeOf(s.VideoPositionOf(ctx, 1)); },
       Answer::AbsentWithError, "video position 1"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework has already run SetUp once before the body, so the fixture is taken down
    // first and then set up again for each case. Rows of an earlier case would otherwise stay, and
    // several cases use the same keys. The framework takes down the last one.
    TearDown();
    SetUp();
    c.keep(S(), ctx_);
    // Both records read before the copy.
    Outcome before = c.read(S(), ctx_);
    // Without this check and the next, a reader that never finds anything would pass the cases
    // that expect an absent record.
    ASSERT_FALSE(before.err) << before.err->Text();
    ASSERT_TRUE(before.present);
    // Plain SQL moves the sealed bytes as they are. A write through the store would seal the value
    // anew for the row it goes to, and the cell would open.
    Exec(c.copy);
    Outcome got = c.read(S(), ctx_);
    switch (c.answer) {
      // Cached answers and marking keys end here: an unreadable one counts as not kept, and the
      // caller is given no error.
      case Answer::Absent:
        EXPECT_FALSE(got.err) << got.err->Text();
        EXPECT_FALSE(got.present);
        break;
      case Answer::AbsentWithError:
      case Answer::ListFails:
        // An ASSERT because the next lines look inside the error. If it fails the whole loop ends,
        // and the cases after this one are not run.
        ASSERT_TRUE(got.err);
        // For the case `DownloadByKey` the full text is "download pack:1: seal: unreadable with
        // this key".
        EXPECT_EQ(got.err->Text(), c.text + unreadable);
        // The text could match by chance of wording. This makes sure the original error is still
        // found inside the one that names the record, so callers can test for it.
        EXPECT_TRUE(got.err->Is(seal::errUnreadable));
        break;
    }
  }
}

// After the same copy `Cache` answers that nothing is kept for a, while `HasCache` still says yes,
// since it does not open the body. A caller must not take a yes here as a promise that the read
// will give something.
TEST_F(UnreadableTest, HasCacheStillCountsARowThatDoesNotOpen) {
  for (const char* k : {"a", "b"})
    ASSERT_TRUE(S().PutCache(ctx_, k, Cached{200, "t", "", B(k), 0}));
  Exec("UPDATE cache SET body = (SELECT body FROM cache WHERE key = 'b') WHERE key = 'a'");
  auto has = S().HasCache(ctx_, "a");
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
}

// Every operation on a sealed cell gives the data key's own error and writes
// nothing; those that touch no sealed cell go on without the key.
TEST_F(UnreadableTest, WithoutTheDataKeyNothingSealedIsReadOrWritten) {
  // The key is asked for first, and its error becomes the measure for all operations below. The
  // test thus holds them to the store's own wording and not to a text repeated here.
  OpenWith(std::make_shared<BrokenSecrets>());
  auto keyErr = S().DataKey(ctx_);
  ASSERT_FALSE(keyErr);
  ASSERT_TRUE(keyErr.error().Is(errBroken));
  const std::string want = keyErr.error().Text();

  // Generic because the operations return results of many types. The value is dropped and only the
  // error, if there is one, is kept.
  auto errOf = [](const auto& r) -> std::optional<Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  Download d;
  d.Key = "pack:1";
  d.Kind = "pack";
  d.Questions = 3;
  // The calls are stored and run later in the loop, so a failure is reported under its name. No
  // rows exist, and readers must still give the key's error: an answer of "absent" would hide that
  // the store could not look.
  const std::vector<std::pair<const char*, std::function<std::optional<Error>()>>> sealed = {
      {"PutCache", [&] { return errOf(S().PutCache(ctx_, "k", Cached{})); }},
      {"Cache", [&] { return errOf(S().Cache(ctx_, "k")); }},
      {"PutDownload",
       [&] {
         return errOf(S().PutDownload(ctx_, d, {}, {{1, "mcq", "{}"}}));
       }},
      {"Downloads", [&] { return errOf(S().Downloads(ctx_)); }},
      {"DownloadByKey", [&] { return errOf(S().DownloadByKey(ctx_, "pack:1")); }},
      {"Key", [&] { return errOf(S().Key(ctx_, 1, 1)); }},
      {"PutGiven",
       [&] {
         // The reveal is empty and the key is needed even so, because the answer is a sealed cell
         // of its own.
         return errOf(S().PutGiven(ctx_, 1, Given{1, "a", {}, ""}));
       }},
      {"ServerMark",
       [&] {
         return errOf(S().ServerMark(ctx_, 1, Given{1, "a", {}, ""}));
       }},
      {"GivenIn", [&] { return errOf(S().GivenIn(ctx_, 1)); }},
      {"SeeTheoryQuestion",
       [&] {
         return errOf(S().SeeTheoryQuestion(ctx_, {1, 1, "{}"}));
       }},
      {"KeepTheoryQuestions",
       [&] {
         return errOf(S().KeepTheoryQuestions(ctx_, 1, {{1, 1, "{}"}}));
       }},
      {"KeptTheoryQuestions", [&] { return errOf(S().KeptTheoryQuestions(ctx_, 1)); }},
      {"TheoryQuestionByID", [&] { return errOf(S().TheoryQuestionByID(ctx_, 1)); }},
      {"PutTheoryAnswer",
       [&] {
         return errOf(S().PutTheoryAnswer(ctx_, TheoryAnswer{"a", 1, 1, "{}", {}, 0, {}}));
       }},
      {"TheoryMarked", [&] { return errOf(S().TheoryMarked(ctx_, "a", "{}")); }},
      {"TheoryAnswers", [&] { return errOf(S().TheoryAnswers(ctx_)); }},
      {"TheoryAnswerByID", [&] { return errOf(S().TheoryAnswerByID(ctx_, "a")); }},
      {"PutVideo",
       [&] {
         return errOf(S().PutVideo(ctx_, Video{1, "t", 1, 1, 1, {}, false, 0}));
       }},
      {"Videos", [&] { return errOf(S().Videos(ctx_)); }},
      {"VideoByID", [&] { return errOf(S().VideoByID(ctx_, 1)); }},
      {"AddRevoke",
       [&] {
         return errOf(S().AddRevoke(ctx_, Revoke{0, "b", "r", "a"}));
       }},
      {"UpdateRevoke",
       [&] {
         // No revoke with id 1 exists, yet the answer must be the key's error and not one about a
         // missing row.
         return errOf(S().UpdateRevoke(ctx_, Revoke{1, "b", "r", "a"}, "r"));
       }},
      {"DeleteRevoke", [&] { return errOf(S().DeleteRevoke(ctx_, 1, "r")); }},
      {"Revokes", [&] { return errOf(S().Revokes(ctx_)); }},
      {"PutVideoPosition",
       [&] {
         return errOf(S().PutVideoPosition(ctx_, VideoPosition{1, "{}", 1}));
       }},
      {"VideoPositionOf", [&] { return errOf(S().VideoPositionOf(ctx_, 1)); }},
  };
  for (const auto& [name, op] : sealed) {
    SCOPED_TRACE(name);
    auto err = op();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), want);
    EXPECT_TRUE(err->Is(errBroken));
  }
  // Runs after all the failed writes above. `download_subjects` has no sealed cell but is counted
  // too, so a download that left its subject rows behind before failing would show up here.
  for (const char* table :
       {"cache", "downloads", "download_subjects", "marking_keys", "given", "theory_questions",
        "theory_answers", "videos", "pending_revokes", "video_positions"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }

  // These need no key because they only count or delete rows. They too run on empty tables, so
  // success here also means that removing what is not there is no error.
  const std::vector<std::pair<const char*, std::function<std::optional<Error>()>>> plain = {
      {"HasCache", [&] { return errOf(S().HasCache(ctx_, "k")); }},
      {"SubjectCounts", [&] { return errOf(S().SubjectCounts(ctx_)); }},
      {"Room", [&] { return errOf(S().Room(ctx_, 1, "k")); }},
      {"RemoveDownload", [&] { return errOf(S().RemoveDownload(ctx_, "k")); }},
      {"ForgetTheoryDownload", [&] { return errOf(S().ForgetTheoryDownload(ctx_, 1)); }},
      {"DropTheoryAnswer", [&] { return errOf(S().DropTheoryAnswer(ctx_, "a")); }},
      {"RemoveVideo", [&] { return errOf(S().RemoveVideo(ctx_, 1)); }},
  };
  for (const auto& [name, op] : plain) {
    SCOPED_TRACE(name);
    auto err = op();
    // The message is built only when the check fails, which is exactly when `err` holds something
    // to read.
    EXPECT_FALSE(err) << err->Text();
  }
}

}  // namespace
}  // namespace velkora::store::testing
