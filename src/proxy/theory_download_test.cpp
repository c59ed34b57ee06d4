// Theory downloads against the loopback platform and a real store: the count
// asked for, the questions kept in order as the platform wrote them, the
// download's record, and a record that cannot be kept leaving the subject's
// questions as they were.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_testing.h"
#include "store/records.h"
#include "support/platform_theory.h"

namespace velkora::proxy {
namespace {

using testing::ProxyTest;
using testsupport::Reply;
using testsupport::TheoryContent;

// Fixture with a signed-in, online proxy whose platform serves the theory content. Tests change
// that content through theory->With, drive a whole job with run, then read the result back from
// the store, so each check sees what was really kept and not just what the job reports.
class TheoryDownloadTest : public ProxyTest {
 protected:
  std::shared_ptr<testsupport::Theory> theory;
  const Context ctx = Context::Background();

  void SetUp() override {
    ProxyTest::SetUp();
    theory = testsupport::AddTheory(platform);
    signIn();
    online->Set(true);
  }

  // Starts the job and polls for its end, since StartDownload returns before the work is done.
  // 20000 turns of at least 1 ms give it 20 seconds or more. A second run for a subject uses the
  // same key, so the loop relies on the earlier ended job having been replaced once StartDownload
  // returns. On a timeout the empty Job makes the caller's State check fail too.
  Job run(std::int64_t subject, int count) {
    const std::string key = proxy.StartDownload("theory", subject, count);
    EXPECT_EQ(key, "theory:" + std::to_string(subject));
    for (int i = 0; i < 20000; ++i) {
      auto jobs = proxy.DownloadJobs();
      if (auto it = jobs.find(key); it != jobs.end()) {
        if (it->second.State == "done" || it->second.State == "failed") return it->second;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << key << " never ended";
    return {};
  }
  // The ids come in the store's order, which the tables compare as it is. A read that fails is
  // reported here and gives an empty list.
  std::vector<std::int64_t> keptIDs(std::int64_t subject) {
    auto kept = db->KeptTheoryQuestions(ctx, subject);
    EXPECT_TRUE(kept) << kept.error().Text();
    std::vector<std::int64_t> ids;
    if (kept) {
      for (const auto& q : *kept) ids.push_back(q.ID);
    }
    return ids;
  }
};

// One row of the table. Rows are filled by position, so a new field must go at the end or into
// every row.
struct downloadCase {
  std::string name;
  int count;
  std::function<void(TheoryContent&)> change;  // none: the fixture as it stands
  std::string wantQuery;
  std::vector<std::int64_t> wantKept;
  std::string wantTitle;
};

// A count of 0 or 51 is replaced by 20 before the platform is asked, while 2, 3 and 5 go through
// unchanged. The fixture holds five questions for subject 3, so asking for 20 still keeps only 301
// to 305.
TEST_F(TheoryDownloadTest, DownloadTable) {
  const std::vector<downloadCase> cases = {
      {"count 0 asks for 20", 0, nullptr, "count=20", {301, 302, 303, 304, 305}, "Physics theory"},
      {"count 51 asks for 20",
       51,
       nullptr,
       "count=20",
       {301, 302, 303, 304, 305},
       "Physics theory"},
      {"count 2", 2, nullptr, "count=2", {301, 302}, "Physics theory"},
      {"elements without an id or with id 0 are passed over",
       5,
       [](TheoryContent& t) {
         // The three inserts leave: no id, 301, id 0, a plain string, 302 and the rest. The
         // platform sends the first five of these, so 301 and 302 are kept. Elements passed over
         // use up the count and are not made good by a second call.
         auto& qs = t.subjects[3].questions;
         qs.insert(qs.begin(), {0, "", R"({"subject_id":3,"subject":"Physics","text":"x"})"});
         qs.insert(qs.begin() + 2, {0, "", R"({"id":0,"subject_id":3,"subject":"Physics"})"});
         qs.insert(qs.begin() + 3, {0, "", R"("a text")"});
       },
       "count=5",
       {301, 302},
       "Physics theory"},
      {"no subject named",
       3,
       [](TheoryContent& t) {
         // Neither a missing subject nor an empty one gives a name, so the title is the bare
         // suffix with its leading space.
         t.subjects[3].questions = {{0, "", R"({"id":7,"subject_id":3})"},
                                    {0, "", R"({"id":8,"subject_id":3,"subject":""})"}};
       },
       "count=3",
       {7, 8},
       " theory"},
      {"the first non-empty subject names it",
       3,
       [](TheoryContent& t) {
         // Question 7 has an empty subject and is skipped for naming, 8 gives "Optics", and the
         // later "Waves" no longer counts. All three are still kept.
         t.subjects[3].questions = {{0, "", R"({"id":7,"subject_id":3,"subject":""})"},
                                    {0, "", R"({"id":8,"subject_id":3,"subject":"Optics"})"},
                                    {0, "", R"({"id":9,"subject_id":3,"subject":"Waves"})"}};
       },
       "count=3",
       {7, 8, 9},
       "Optics theory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->Wipe(ctx));
    signIn();
    // The content is put back to the fixture before the row's change, because the changes edit it
    // in place and would otherwise add up from row to row.
    theory->With([&](TheoryContent& t) {
      t = TheoryContent::Fixture();
      if (c.change) c.change(t);
    });
    platform.ClearLog();
    const Job job = run(3, c.count);
    EXPECT_EQ(job.State, "done") << job.Error;
    EXPECT_EQ(platform.Count("/api/v1/quenlo/theory"), 1u);
    auto asked = platform.CallsOf("/api/v1/quenlo/theory/3/download");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query, c.wantQuery);
    EXPECT_EQ(keptIDs(3), c.wantKept);
    auto d = db->DownloadByKey(ctx, "theory:3");
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->Kind, "theory");
    EXPECT_EQ((*d)->RefID, 3);
    EXPECT_EQ((*d)->SubjectID, 3);
    EXPECT_EQ((*d)->Title, c.wantTitle);
    // The record counts questions kept, not elements received: the row with five elements sent and
    // three passed over records 2.
    EXPECT_EQ((*d)->Questions, static_cast<int>(c.wantKept.size()));
    EXPECT_EQ((*d)->SessionID, 0);
  }
}

// The odd spacing and the 1.50 are there on purpose: parsing the question and writing it out again
// would alter both, and the comparison of Body with raw would fail.
TEST_F(TheoryDownloadTest, EachQuestionIsKeptAsThePlatformWroteItAndItsPicturesToo) {
  const std::string raw = R"({ "id": 306, "subject_id": 3, "subject": "Physics", "weight": 1.50,)"
                          R"( "image_key": "t/306.png" })";
  theory->With([&](TheoryContent& t) {
    t.subjects[3].questions = {{0, "", raw}, {0, "", R"({"id":401,"subject_id":4})"}};
  });
  const Job job = run(3, 2);
  ASSERT_EQ(job.State, "done") << job.Error;
  auto kept = db->KeptTheoryQuestions(ctx, 3);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].Body, raw);
  // Kept under the subject downloaded, whatever the question names.
  EXPECT_EQ((*kept)[1].ID, 401);
  EXPECT_EQ((*kept)[1].SubjectID, 3);
  EXPECT_EQ(platform.Count("/api/v1/qbank/images/t/306.png"), 1u);
  auto d = db->DownloadByKey(ctx, "theory:3");
  ASSERT_TRUE(d && *d);
  const std::string moved = R"({"id":401,"subject_id":4})";
  // Bytes is the length of the kept bodies joined by a comma inside square brackets. The picture
  // that was fetched adds nothing to it.
  EXPECT_EQ((*d)->Bytes, static_cast<std::int64_t>(("[" + raw + "," + moved + "]").size()));
}

// A refusal by the platform becomes the job's error in the platform's own words, while a reply
// that is no JSON list gets one fixed text, whether it is another JSON value or broken JSON.
// Either way there must be neither questions nor a record.
TEST_F(TheoryDownloadTest, WhatThePlatformRefusesFailsTheJobAndKeepsNothing) {
  struct Case {
    std::string name;
    std::int64_t subject;
    std::optional<Reply> reply;  // of the download call; none: the platform's row
    std::string wantError;
  } cases[] = {
      {"an unknown subject", 9, std::nullopt, "No such subject."},
      {"not a list", 3, Reply::JSON(200, R"({"questions":[]})"),
       "json: the theory download is not a list"},
      {"a list cut short", 3, Reply::JSON(200, R"([{"id":1},)"),
       "json: the theory download is not a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/api/v1/quenlo/theory/" + std::to_string(c.subject) + "/download";
    // The last two rows script the same path for subject 3, so the reply of the row before is
    // taken away first.
    platform.Unscript("GET", path);
    if (c.reply) {
      platform.Script(
          "GET", path, [r = *c.reply](const testsupport::Call&) { return r; }, true);
    }
    const Job job = run(c.subject, 5);
    EXPECT_EQ(job.State, "failed");
    EXPECT_EQ(job.Error, c.wantError);
    EXPECT_TRUE(keptIDs(c.subject).empty());
    auto d = db->DownloadByKey(ctx, "theory:" + std::to_string(c.subject));
    ASSERT_TRUE(d);
    EXPECT_FALSE(*d);
  }
}

// The subject already counts 49 questions, and 49 + 2 = 51 is over the 50 that fit. The room is
// checked before the platform is asked, hence no download call, and FullSubject names the subject
// that is full.
TEST_F(TheoryDownloadTest, ASubjectWithoutRoomAsksForNothing) {
  store::Download other{.Key = "subject:3",
                        .Kind = "subject",
                        .RefID = 3,
                        .Title = "S",
                        .SubjectID = 3,
                        .Questions = 49,
                        .PerSubject = {}};
  ASSERT_TRUE(db->PutDownload(ctx, other, {}, {}));
  const Job job = run(3, 2);
  EXPECT_EQ(job.State, "failed");
  EXPECT_EQ(job.FullSubject, 3);
  EXPECT_EQ(platform.Count("/api/v1/quenlo/theory/3/download"), 0u);
}

// A platform that sends more than was asked fills the subject: the download
// is not recorded, and the subject keeps the questions it had.
TEST_F(TheoryDownloadTest, ADownloadThatCannotBeRecordedPutsTheOldQuestionsBack) {
  struct Case {
    std::string name;
    bool earlier;  // a theory download of two questions stands before
    std::vector<std::int64_t> wantKept;
  } cases[] = {
      {"an earlier download stands", true, {301, 302}},
      {"nothing before: nothing stays", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->Wipe(ctx));
    signIn();
    theory->With([](TheoryContent& t) { t = TheoryContent::Fixture(); });
    if (c.earlier) {
      ASSERT_EQ(run(3, 2).State, "done");
    }
    // Together with the earlier theory download of two this makes 48 + 2 = 50, which still fits.
    // The new job replaces those two, so its own request for two passes the check made beforehand.
    store::Download other{.Key = "subject:3",
                          .Kind = "subject",
                          .RefID = 3,
                          .Title = "S",
                          .SubjectID = 3,
                          .Questions = 48,
                          .PerSubject = {}};
    ASSERT_TRUE(db->PutDownload(ctx, other, {}, {}));

    // Asked for two, the platform now sends five, 301 to 305. Only when the download is recorded
    // does 48 + 5 = 53 turn out too many, by which time the questions have arrived.
    theory->With([](TheoryContent& t) { t.extra = 3; });
    const Job job = run(3, 2);
    EXPECT_EQ(job.State, "failed");
    EXPECT_EQ(job.FullSubject, 3) << job.Error;
    EXPECT_EQ(keptIDs(3), c.wantKept);
    auto d = db->DownloadByKey(ctx, "theory:3");
    ASSERT_TRUE(d);
    // The record must agree with the questions put back: the earlier one still stands with its two
    // questions, or there is none at all.
    EXPECT_EQ(d->has_value(), c.earlier);
    if (*d) {
      EXPECT_EQ((*d)->Questions, 2);
    }
    // The questions stay as seen, so that an answer still shows its question.
    EXPECT_TRUE(*db->TheoryQuestionByID(ctx, 305));
  }
}

}  // namespace
}  // namespace velkora::proxy
