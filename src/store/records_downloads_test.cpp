/*
 * Exercises kept downloads through the store: the limit per subject, what a refusal leaves behind,
 * the answer keys tied to a session, reading back, removal and the room left. Most tests build
 * their input with subjectDownload and change the fields they care about. Tables are also read or
 * changed with plain SQL, either to see what the store's readers don't show or to set up a state
 * that PutDownload would refuse. The last test runs many PutDownload calls at once against the
 * same subject.
 */
#include <latch>
#include <thread>

#include "base/format.h"
#include "store/records_test_util.h"

namespace velkora::store::testing {
namespace {

using DownloadsTest = RecordsTest;

// PerSubject stays empty, so PutDownload derives the counts from SubjectID and Questions.
// SessionID stays 0, and tests about answer keys set their own.
Download subjectDownload(std::string key, std::int64_t subject, int questions) {
  Download d;
  d.Key = std::move(key);
  d.Kind = "subject";
  d.RefID = subject;
  d.Version = 1;
  d.Title = "Subject " + std::to_string(subject);
  d.SubjectID = subject;
  d.Questions = questions;
  d.Bytes = 1000;
  return d;
}

// The 50 is written out instead of taken from kSubjectLimit, so a change of the limit shows up
// here as a changed text.
const std::string kFirstText = "50 questions per subject. Remove some to download more.";
const std::string kSecondText =
    "This has more than 50 questions in one subject, so it can't be kept.";

// For a refused case used, want and text are compared and counts is ignored; for a kept case it is
// the other way round.
struct LimitCase {
  const char* name;
  int others;         // questions of subject 7 kept under another key
  Download download;  // the download asked for
  bool kept;
  int used, want;                      // of the refusal
  std::string text;                    // of the refusal
  std::map<std::int64_t, int> counts;  // the download's counts once kept
};

TEST_F(DownloadsTest, SubjectLimit) {
  Download lesson = subjectDownload("lesson:3", 7, 40);
  // Its 40 questions beside the 20 of others would make 60 and be refused if lessons were counted.
  lesson.Kind = "lesson";
  Download mixed = subjectDownload("pack:9", 7, 45);
  // The map must win over the 45 questions set above: 20 + 45 would be refused, while the map's 20
  // + 30 is exactly 50.
  mixed.PerSubject = {{7, 30}, {8, 0}, {9, -4}, {10, 15}};
  Download none = subjectDownload("pack:10", 7, 0);
  const std::vector<LimitCase> cases = {
      {"up to exactly 50", 20, subjectDownload("subject:7", 7, 30), true, 0, 0, "", {{7, 30}}},
      {"one past 50", 20, subjectDownload("subject:7", 7, 31), false, 20, 31, kFirstText, {}},
      {"more than 50 on its own",
       0,
       subjectDownload("subject:7", 7, 51),
       false,
       0,
       51,
       kSecondText,
       {}},
      {"more than 50 beside others",
       10,
       subjectDownload("subject:7", 7, 60),
       false,
       10,
       60,
       kSecondText,
       {}},
      {"a lesson keeps no counts", 20, lesson, true, 0, 0, "", {}},
      {"counts of 0 and below are neither checked nor kept",
       20,
       mixed,
       true,
       0,
       0,
       "",
       {{7, 30}, {10, 15}}},
      {"no questions keeps no counts", 50, none, true, 0, 0, "", {}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied, since plain SQL on one does not clear the other and counts left
    // over from the last case would still use up room.
    Exec("DELETE FROM downloads");
    Exec("DELETE FROM download_subjects");
    if (c.others > 0) {
      // Kept under a key that no case asks for, so these questions do count against the download
      // under test.
      ASSERT_TRUE(S().PutDownload(ctx_, subjectDownload("pack:1", 7, c.others), {}, {}));
    }
    auto r = S().PutDownload(ctx_, c.download, {}, {});
    if (c.kept) {
      ASSERT_TRUE(r) << r.error().Text();
      auto d = S().DownloadByKey(ctx_, c.download.Key);
      ASSERT_TRUE(d && d->has_value());
      EXPECT_EQ((*d)->PerSubject, c.counts);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    // The refusal's fields stay reachable through wrapping.
    Error wrapped = Errorf("download %s: %w", c.download.Key, r.error());
    const auto* full = wrapped.As<SubjectFullError>();
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->SubjectID, 7);
    EXPECT_EQ(full->Used, c.used);
    EXPECT_EQ(full->Want, c.want);
    auto d = S().DownloadByKey(ctx_, c.download.Key);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->has_value());
  }
}

TEST_F(DownloadsTest, KeepingTheSameKeyAgainDoesNotCountAgainstItself) {
  // Fills the subject completely. If a download's earlier counts were held against it, keeping it
  // again would ask for 100 and be refused.
  ASSERT_TRUE(S().PutDownload(ctx_, subjectDownload("subject:7", 7, 50), {}, {}));
  ASSERT_TRUE(S().PutDownload(ctx_, subjectDownload("subject:7", 7, 50), {}, {}));
  EXPECT_EQ(Count("downloads"), 1);
  EXPECT_EQ(Count("download_subjects"), 1);
  // Moving a download to another subject moves its counts.
  ASSERT_TRUE(S().PutDownload(ctx_, subjectDownload("subject:7", 8, 12), {}, {}));
  auto counts = S().SubjectCounts(ctx_);
  ASSERT_TRUE(counts);
  ASSERT_EQ(counts->size(), 1u);
  EXPECT_EQ((*counts)[0].SubjectID, 8);
  EXPECT_EQ((*counts)[0].Questions, 12);
}

TEST_F(DownloadsTest, ARefusedDownloadLeavesEverythingAsItWas) {
  Download pack = subjectDownload("pack:5", 7, 10);
  pack.Kind = "pack";
  pack.SessionID = 100;
  pack.Answers = true;
  ASSERT_TRUE(S().PutDownload(ctx_, pack, B("{\"doc\":1}"),
                              {{1, "mcq", "{\"correct\":\"a\"}"}, {2, "tf", "{}"}}));
  ASSERT_TRUE(S().PutDownload(ctx_, subjectDownload("subject:7", 7, 40), {}, {}));
  // Taken once the subject is full at 10 + 40, and compared with the tables after the refusal.
  auto downloads = Dump("downloads");
  auto subjects = Dump("download_subjects");
  auto keys = Dump("marking_keys");

  // Moves the time on, so that a row written again with the same values would still differ in its
  // time.
  clock_->Advance(std::chrono::milliseconds(1000));
  Download again = pack;
  // A new session would drop the answer keys of session 100, so this also shows that the refusal
  // undoes or comes before that step.
  again.SessionID = 200;
  again.Questions = 11;  // 40 + 11 is past the limit
  again.Title = "changed";
  auto r = S().PutDownload(ctx_, again, B("{\"doc\":2}"), {{3, "mcq", "{}"}});
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<SubjectFullError>(), nullptr);
  EXPECT_EQ(Dump("downloads"), downloads);
  EXPECT_EQ(Dump("download_subjects"), subjects);
  EXPECT_EQ(Dump("marking_keys"), keys);
  // Beyond the equal dumps, the old reveal must still open through the store.
  auto key = S().Key(ctx_, 100, 1);
  ASSERT_TRUE(key && key->has_value());
  EXPECT_EQ((*key)->Reveal, "{\"correct\":\"a\"}");
}

TEST_F(DownloadsTest, ANewSessionDropsTheOldSessionsAnswerKeys) {
  Download pack = subjectDownload("pack:5", 7, 3);
  pack.Kind = "pack";
  pack.SessionID = 100;
  ASSERT_TRUE(S().PutDownload(ctx_, pack, {}, {{1, "mcq", "r1"}, {2, "mcq", "r2"}}));
  // Another session's keys are not touched.
  Download other = subjectDownload("pack:6", 7, 1);
  other.SessionID = 300;
  // Uses question 1 as well, under another session. Dropping keys by question instead of by
  // session would take this one too.
  ASSERT_TRUE(S().PutDownload(ctx_, other, {}, {{1, "mcq", "other"}}));

  // The same session again: the keys given again are replaced, the others stay.
  ASSERT_TRUE(S().PutDownload(ctx_, pack, {}, {{2, "tf", "r2 again"}, {4, "mcq", "r4"}}));
  for (auto [q, want] :
       std::vector<std::pair<int, std::string>>{{1, "r1"}, {2, "r2 again"}, {4, "r4"}}) {
    auto k = S().Key(ctx_, 100, q);
    ASSERT_TRUE(k && k->has_value()) << q;
    EXPECT_EQ((*k)->Reveal, want);
  }
  auto k2 = S().Key(ctx_, 100, 2);
  // The type is replaced together with the reveal, from "mcq" to "tf".
  EXPECT_EQ((*k2)->Type, "tf");

  pack.SessionID = 200;
  ASSERT_TRUE(S().PutDownload(ctx_, pack, {}, {{3, "mcq", "r3"}}));
  for (int q : {1, 2, 4}) {
    auto k = S().Key(ctx_, 100, q);
    ASSERT_TRUE(k);
    EXPECT_FALSE(k->has_value()) << q;
  }
  auto k3 = S().Key(ctx_, 200, 3);
  ASSERT_TRUE(k3 && k3->has_value());
  EXPECT_EQ((*k3)->QuestionID, 3);
  EXPECT_EQ((*k3)->Reveal, "r3");
  auto kept = S().Key(ctx_, 300, 1);
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->Reveal, "other");
}

TEST_F(DownloadsTest, ReadsBackEveryFieldNewestFirst) {
  auto empty = S().Downloads(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  Download a = subjectDownload("subject:2", 2, 5);
  a.SessionID = 41;
  a.Answers = true;
  // A negative version and a size past 32 bits show that neither is cut or changed on the way
  // through the database.
  a.Version = -3;
  a.Bytes = 1LL << 40;
  a.Title = "";
  ASSERT_TRUE(S().PutDownload(ctx_, a, {}, {}));
  // Kept after subject:2 in the same millisecond but expected before it in the list, so insertion
  // order can't pass for the order by key.
  ASSERT_TRUE(S().PutDownload(ctx_, subjectDownload("subject:1", 1, 6), {}, {}));
  clock_->Advance(std::chrono::milliseconds(1));
  Download lesson = subjectDownload("lesson:9", 3, 0);
  lesson.Kind = "lesson";
  ASSERT_TRUE(S().PutDownload(ctx_, lesson, {}, {}));

  auto list = S().Downloads(ctx_);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  // Newest first; the two kept in the same millisecond by key.
  EXPECT_EQ((*list)[0].Key, "lesson:9");
  EXPECT_EQ((*list)[1].Key, "subject:1");
  EXPECT_EQ((*list)[2].Key, "subject:2");
  EXPECT_TRUE((*list)[0].PerSubject.empty());
  const Download& got = (*list)[2];
  EXPECT_EQ(got.Kind, "subject");
  EXPECT_EQ(got.RefID, 2);
  EXPECT_EQ(got.Version, -3);
  EXPECT_EQ(got.Title, "");
  EXPECT_EQ(got.SubjectID, 2);
  EXPECT_EQ(got.SessionID, 41);
  EXPECT_TRUE(got.Answers);
  EXPECT_EQ(got.Questions, 5);
  EXPECT_EQ(got.Bytes, 1LL << 40);
  // The clock moved on by 1 ms after this download was kept.
  EXPECT_EQ(got.At, clock_->NowMs() - 1);
  EXPECT_EQ(got.PerSubject, (std::map<std::int64_t, int>{{2, 5}}));
  // An empty document is kept as NULL, a given one sealed.
  auto docs = QueryInt(S().Database(), ctx_, "SELECT COUNT(*) FROM downloads WHERE doc IS NULL");
  EXPECT_EQ(docs->value_or(0), 3);
  // Keeping the same download again, now with a document, takes the count of NULL documents from 3
  // to 2.
  ASSERT_TRUE(S().PutDownload(ctx_, a, B("{\"pack\":true}"), {}));
  docs = QueryInt(S().Database(), ctx_, "SELECT COUNT(*) FROM downloads WHERE doc IS NULL");
  EXPECT_EQ(docs->value_or(0), 2);
}

TEST_F(DownloadsTest, RemoveForgetsTheDownloadItsKeysAndCountsButNotGivenAnswers) {
  Download pack = subjectDownload("pack:5", 7, 3);
  pack.SessionID = 100;
  ASSERT_TRUE(S().PutDownload(ctx_, pack, {}, {{1, "mcq", "r1"}}));
  ASSERT_TRUE(S().PutDownload(ctx_, subjectDownload("subject:8", 8, 4), {}, {}));
  // Belongs to the same session as the pack. It has to outlive the removal below, unlike the
  // session's answer key.
  ASSERT_TRUE(S().PutGiven(ctx_, 100, Given{1, "a", true, "r1"}));

  // Removing a key that was never kept succeeds and changes nothing.
  ASSERT_TRUE(S().RemoveDownload(ctx_, "unknown"));
  EXPECT_EQ(Count("downloads"), 2);
  ASSERT_TRUE(S().RemoveDownload(ctx_, "pack:5"));
  auto d = S().DownloadByKey(ctx_, "pack:5");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->has_value());
  EXPECT_EQ(Count("marking_keys"), 0);
  auto counts = S().SubjectCounts(ctx_);
  ASSERT_TRUE(counts);
  ASSERT_EQ(counts->size(), 1u);
  EXPECT_EQ((*counts)[0].SubjectID, 8);
  auto given = S().GivenIn(ctx_, 100);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->size(), 1u);
}

TEST_F(DownloadsTest, SubjectCountsAndRoom) {
  auto counts = S().SubjectCounts(ctx_);
  ASSERT_TRUE(counts);
  EXPECT_TRUE(counts->empty());
  auto room = S().Room(ctx_, 7, "subject:7");
  ASSERT_TRUE(room);
  EXPECT_EQ(*room, 50);

  Download mixed = subjectDownload("pack:1", 9, 0);
  // Questions is 0 here, yet the counts are kept, because a map that is given is used whatever
  // Questions says.
  mixed.PerSubject = {{9, 4}, {7, 20}};
  ASSERT_TRUE(S().PutDownload(ctx_, mixed, {}, {}));
  ASSERT_TRUE(S().PutDownload(ctx_, subjectDownload("subject:7", 7, 25), {}, {}));
  counts = S().SubjectCounts(ctx_);
  ASSERT_TRUE(counts);
  ASSERT_EQ(counts->size(), 2u);
  EXPECT_EQ((*counts)[0].SubjectID, 7);
  EXPECT_EQ((*counts)[0].Questions, 45);
  EXPECT_EQ((*counts)[1].SubjectID, 9);
  EXPECT_EQ((*counts)[1].Questions, 4);

  EXPECT_EQ(S().Room(ctx_, 7, "subject:7").value(), 30);  // its own 25 left out
  // Nothing is kept under pack:2, so nothing is left out: 20 + 25 are used and 5 remain.
  EXPECT_EQ(S().Room(ctx_, 7, "pack:2").value(), 5);
  // Rows past the limit (an older version's) never give a negative room.
  Exec("INSERT INTO download_subjects (key, subject_id, questions) VALUES ('pack:3', 7, 40)");
  EXPECT_EQ(S().Room(ctx_, 7, "pack:2").value(), 0);
  // A count of 0 is not held to the limit, even in a subject already past it.
  Download quiet = subjectDownload("pack:4", 9, 0);
  quiet.PerSubject = {{7, 0}, {9, 1}};
  auto kept = S().PutDownload(ctx_, quiet, {}, {});
  ASSERT_TRUE(kept) << kept.error().Text();
}

TEST_F(DownloadsTest, DownloadsRacingForTheLastRoomNeverPassTheLimitTogether) {
  // Twelve downloads of 5 questions each race for the 40 left beside 10 kept:
  // exactly eight may pass.
  constexpr int kThreads = 12;
  // A race may go well by chance, so it is run ten times from a fresh start.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Exec("DELETE FROM downloads");
    Exec("DELETE FROM download_subjects");
    ASSERT_TRUE(S().PutDownload(ctx_, subjectDownload("pack:1", 7, 10), {}, {}));
    // Holds the threads until all twelve have arrived, so that their calls overlap as much as
    // possible.
    std::latch start(kThreads);
    std::vector<Result<void>> results(kThreads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // The vector has its full size before the threads start and each thread writes its own
        // element, so no lock is needed.
        results[i] =
            S().PutDownload(ctx_, subjectDownload("subject:" + std::to_string(i), 7, 5), {}, {});
      });
    }
    // Destroying a jthread joins it, so every result is written before the loop below reads them.
    threads.clear();
    int kept = 0;
    for (auto& r : results) {
      if (r) {
        ++kept;
      } else {
        // A loser must be refused for the limit. Any other error, such as a busy database, fails
        // the test.
        EXPECT_NE(r.error().As<SubjectFullError>(), nullptr) << r.error().Text();
      }
    }
    EXPECT_EQ(kept, 8);
    auto counts = S().SubjectCounts(ctx_);
    ASSERT_TRUE(counts);
    ASSERT_EQ(counts->size(), 1u);
    // 10 + 8 * 5 = 50: the room is used up to the last question and not passed.
    EXPECT_EQ((*counts)[0].Questions, 50);
  }
}

}  // namespace
}  // namespace velkora::store::testing
