// Downloads for offline use against the loopback platform and a real store:
// what is asked, what is recorded, how pictures are kept and how the jobs run.
#include <thread>

#include "json/json.h"
#include "outbox/outbox.h"
#include "proxy/downloads.h"
#include "proxy/downloads_testing.h"

namespace velkora::proxy {

namespace testing {
namespace {

using testsupport::Reply;

// Runs downloads for a signed-in person and checks what they leave behind. Tests take one of two
// roads: DownloadsPeer runs a pack, subject or lesson directly and gives its result, while
// StartDownload gives a key at once and works in the background, so its job must be awaited before
// the store or the platform's calls are read. Each outcome is then seen from up to three sides:
// the stored record, the job's counts and the requests the platform logged.
class DownloadsTest : public ProxyTest {
 protected:
  // Signing in is part of the set-up because StartDownload starts nothing and gives an empty key
  // when nobody is signed in.
  void SetUp() override {
    ProxyTest::SetUp();
    signIn();
  }

  // Until the job of `key` has ended; its last state.
  Job awaitEnd(const std::string& key) {
    // 20000 waits of 1 ms give a job at least 20 seconds. A key not listed yet counts as not
    // ended. On a timeout the test goes on with a default Job, whose empty State matches neither
    // ending.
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

  // Two kinds of nothing are kept apart: a failed read is reported as a test failure here, while a
  // key without a record gives nullopt quietly. A caller expecting no record therefore cannot pass
  // because of a store error.
  std::optional<store::Download> recorded(std::string_view key) {
    auto d = db->DownloadByKey(Context::Background(), key);
    EXPECT_TRUE(d);
    return d ? *d : std::nullopt;
  }
};

// Keys are taken as raw text, so "%" is itself escaped, and a key escaped beforehand would be
// escaped twice. Bytes outside ASCII go one by one: the two bytes of the accented letter become
// %C3%A9. A space becomes %20, while "+" stays as it is.
TEST(EscapeKey, EscapesEveryByteOutsideThePathSigns) {
  struct Case {
    std::string key, want;
  } cases[] = {
      {"q/101.png", "q/101.png"},
      {"q/201 b.png", "q/201%20b.png"},
      {"a?b", "a%3Fb"},
      {"a;b,c", "a%3Bb%2Cc"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"$&+:=@-._~", "$&+:=@-._~"},
      {"a/b/c", "a/b/c"},
      {"100%", "100%25"},
      {"a#b", "a%23b"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeKey(c.key), c.want) << c.key;
}

// Out of range means different things by kind: a subject's 201 is an error, a theory's 51 falls
// back to 20 rather than being cut to 50, and a pack's 0 passes through unchanged.
TEST(DownloadCount, FollowsEachKindsRule) {
  struct Case {
    std::string kind;
    int in;
    int want;  // -1: refused
  } cases[] = {{"subject", 1, 1},    {"subject", 200, 200}, {"subject", 0, -1},
               {"subject", 201, -1}, {"theory", 0, 20},     {"theory", 51, 20},
               {"theory", 50, 50},   {"theory", -3, 20},    {"pack", 0, 0}};
  for (const auto& c : cases) {
    auto n = downloadCount(c.kind, c.in);
    if (c.want < 0) {
      // Stops the test before error() is read from a result that holds a count.
      ASSERT_FALSE(n) << c.kind << c.in;
      EXPECT_EQ(n.error().Text(), "choose 1 to 200 questions");
    } else {
      ASSERT_TRUE(n) << c.kind << c.in;
      EXPECT_EQ(*n, c.want);
    }
  }
}

// Done and Total are written even at 0; only the error and the subject are left out when empty.
// Comparing the written text pins the order of the members too.
TEST(JobJSON, LeavesOutAnEmptyErrorAndAZeroSubject) {
  EXPECT_EQ(json::Write(JobJSON(
                Job{.State = "working", .Done = 1, .Total = 3, .Error = "", .FullSubject = 0})),
            R"({"state":"working","done":1,"total":3})");
  EXPECT_EQ(json::Write(JobJSON(
                Job{.State = "failed", .Done = 0, .Total = 0, .Error = "x", .FullSubject = 4})),
            R"({"state":"failed","done":0,"total":0,"error":"x","full_subject":4})");
}

// Whole pieces are compared, which is why "..a" and "q/.hidden" pass. A slash at either end makes
// an empty piece, so "q/" and "/q" are refused, and the empty key is one empty piece.
TEST(SafeKey, RefusesPiecesThatWalkThePath) {
  for (const char* k : {"", ".", "..", "../auth/me", "q//a.png", "q/./a", "q/", "/q"}) {
    EXPECT_FALSE(safeKey(k)) << k;
  }
  for (const char* k : {"q/a.png", "..a", "a..", "q/.hidden"}) EXPECT_TRUE(safeKey(k)) << k;
}

TEST_F(DownloadsTest, AnswerKeysFollowWhatTheDocumentIncludesWhateverThePackOffered) {
  // The query follows the pack's offer; the keys follow the document alone.
  struct Case {
    std::int64_t pack;
    bool offered, included;
    std::string query;
  } cases[] = {{12, true, true, "answers=true&version=3"},
               {12, true, false, "answers=true&version=3"},
               {13, false, true, "version=1"},
               {13, false, false, "version=1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pack) + (c.offered ? " offered" : "") +
                 (c.included ? " included" : ""));
    const std::string path = "/api/v1/quenlo/packs/" + std::to_string(c.pack) + "/download";
    platform.WithPractice([&](auto& p) { p.packs[c.pack].answersOffline = c.offered; });
    // The script captures the case and the path by reference, so it must be taken off before this
    // turn of the loop ends.
    platform.Script("GET", path, [&](const testsupport::Call& call) {
      // The platform's own document, its reveals there or not as the case says.
      testsupport::Call asked = call;
      // Asks for the answers whatever the proxy asked: "version=1" becomes
      // "answers=true&version=1", and a query that already had answers=true comes out unchanged.
      asked.query = "answers=true&" + call.query.substr(call.query.find("version="));
      // The offer is switched on just for the built-in answer and put back for this case's pack
      // straight after. Other packs stay switched on, which does no harm because each case sets
      // its own pack's offer before downloading.
      platform.WithPractice([](auto& p) {
        for (auto& [id, pack] : p.packs) pack.answersOffline = true;
      });
      auto reply = *platform.Builtin(asked);
      platform.WithPractice([&](auto& p) { p.packs[c.pack].answersOffline = c.offered; });
      // Only answers_included is overwritten; the rest of the built-in document stays as given.
      // The cases without answers thus turn on that one member.
      auto doc = json::Parse(reply.body);
      (*doc)["answers_included"] = c.included;
      reply.body = json::Write(*doc);
      return reply;
    });
    // Pack 12 and pack 13 each come up twice, so without this the second turn would also count the
    // first one's request.
    platform.ClearLog();
    ASSERT_TRUE(DownloadsPeer::pack(proxy, c.pack));
    platform.Unscript("GET", path);
    auto calls = platform.CallsOf(path);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].query, c.query);
    auto d = recorded("pack:" + std::to_string(c.pack));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Answers, c.included);
    auto first = platform.WithPractice([&](auto& p) { return p.packs[c.pack].questions[0]; });
    // Two layers again: the outer result says whether the read worked, the inner optional whether
    // a key is kept for the question.
    auto key = db->Key(Context::Background(), d->SessionID, first);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->has_value(), c.included);
    // A new session for the next case, so that no keys of this one linger.
    platform.WithPractice(
        [&](auto& p) { p.sessions[d->SessionID].finishedAt = "2026-12-15T12:00:00Z"; });
  }
}

// Calls the pack download directly, so any error shows in its result instead of in a job's text.
TEST_F(DownloadsTest, PackRecordsItsFieldsKeysAndPictures) {
  ASSERT_TRUE(DownloadsPeer::pack(proxy, 12));
  auto d = recorded("pack:12");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Kind, "pack");
  EXPECT_EQ(d->RefID, 12);
  EXPECT_EQ(d->Version, 3);
  EXPECT_EQ(d->Title, "Forces and motion");
  EXPECT_EQ(d->SubjectID, 3);
  EXPECT_GT(d->SessionID, 500);
  EXPECT_TRUE(d->Answers);
  EXPECT_EQ(d->Questions, 4);
  EXPECT_GT(d->Bytes, 0);
  // All four questions belong to subject 3, so the per-subject counts add up to Questions.
  EXPECT_EQ(d->PerSubject, (std::map<std::int64_t, int>{{3, 4}}));
  // The essay has no reveal: three keys.
  for (std::int64_t q : {101, 102, 103}) {
    auto k = db->Key(Context::Background(), d->SessionID, q);
    ASSERT_TRUE(k && *k) << q;
  }
  auto essay = db->Key(Context::Background(), d->SessionID, 104);
  ASSERT_TRUE(essay);
  EXPECT_FALSE(essay->has_value());
  EXPECT_TRUE(kept("/api/v1/qbank/images/q/101.png"));
  // The session page is kept under its own request path, the same path it is later asked for when
  // the platform is gone.
  EXPECT_TRUE(kept("/api/v1/quenlo/sessions/" + std::to_string(d->SessionID)));
  auto job = proxy.DownloadJobs().at("pack:12");
  // The job counts pictures, not questions: four questions, but one picture. It is listed without
  // StartDownload, since the pack download reports its own progress under the key.
  EXPECT_EQ(job.Done, 1);
  EXPECT_EQ(job.Total, 1);
}

// A subject download creates a practice session of the asked size and has no version or answers; a
// lesson has no session at all, hence SessionID 0.
TEST_F(DownloadsTest, SubjectAndLessonRecordTheirFields) {
  ASSERT_TRUE(DownloadsPeer::subject(proxy, 3, 2));
  auto s = recorded("subject:3");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Kind, "subject");
  EXPECT_EQ(s->RefID, 3);
  EXPECT_EQ(s->SubjectID, 3);
  EXPECT_EQ(s->Title, "Subject 3 practice");
  EXPECT_EQ(s->Questions, 2);
  EXPECT_EQ(s->Version, 0);
  EXPECT_FALSE(s->Answers);
  auto post = platform.CallsOf("/api/v1/quenlo/sessions");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].body, R"({"count":2,"mode":"practice","subject_id":3})");

  testsupport::FileHost host;
  host.Put("/fig1.png", "image/png", "PNG1");
  platform.Script("GET", "/api/v1/readings/41", [&](const testsupport::Call&) {
    // Two pictures of different sorts: one at the file host's address, which needs a request, and
    // one whose data: address does not.
    return Reply::JSON(200, R"({"title":"Pulleys","subject_id":3,"images":{"fig1":")" +
                                host.Base() + R"(/fig1.png","fig2":"data:x"}})");
  });
  ASSERT_TRUE(DownloadsPeer::lesson(proxy, 41));
  auto l = recorded("lesson:41");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Kind, "lesson");
  EXPECT_EQ(l->Title, "Pulleys");
  EXPECT_EQ(l->SubjectID, 3);
  EXPECT_EQ(l->SessionID, 0);
  EXPECT_GT(l->Bytes, 0);
  auto job = proxy.DownloadJobs().at("lesson:41");
  // Both pictures are counted as handled, though only one was requested, so Done still reaches
  // Total.
  EXPECT_EQ(job.Total, 2);
  EXPECT_EQ(job.Done, 2);
  EXPECT_EQ(host.Calls().size(), 1u);  // the data: address is never fetched
  // The identifier is made from name and address together, so the same name at another address
  // would be kept as a different picture.
  EXPECT_TRUE(kept("media:" + mediaID("fig1", host.Base() + "/fig1.png")));
}

TEST_F(DownloadsTest, ASubjectWithoutRoomFailsThePackAndNothingIsRecorded) {
  // Gives pack 12 one question of subject 4 beside its four of subject 3, so the pack needs room
  // in two subjects.
  platform.WithPractice([](auto& p) { p.packs[12].questions.push_back(201); });
  store::Download other;
  other.Key = "subject:4";
  other.Kind = "subject";
  other.RefID = 4;
  other.SubjectID = 4;
  // Fills subject 4 to its limit of 50: the pack's single extra question would make 51, which is
  // why Want is 1 below.
  other.Questions = 50;
  ASSERT_TRUE(db->PutDownload(Context::Background(), other, {}, {}));

  auto got = DownloadsPeer::pack(proxy, 12);
  ASSERT_FALSE(got);
  const auto* full = got.error().As<store::SubjectFullError>();
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->SubjectID, 4);
  EXPECT_EQ(full->Want, 1);
  EXPECT_EQ(got.error().Text(), full->Text());
  EXPECT_FALSE(recorded("pack:12"));
  // The room is checked before a session is asked for, so a refused pack leaves no unused session
  // on the platform.
  EXPECT_EQ(platform.Count("/api/v1/quenlo/sessions"), 0u);

  // The same refusal by the background road: the error's text becomes the job's Error, and its
  // subject goes into FullSubject for the client to act on.
  const std::string key = proxy.StartDownload("pack", 12, 0);
  const Job job = awaitEnd(key);
  EXPECT_EQ(job.State, "failed");
  EXPECT_EQ(job.Error, full->Text());
  EXPECT_EQ(job.FullSubject, 4);
}

// The limit is inclusive: with nothing used, 50 questions fit and 51 are refused.
TEST_F(DownloadsTest, RoomForStandsOnTheStoresRoom) {
  EXPECT_TRUE(DownloadsPeer::roomFor(proxy, 3, "pack:12", 50));
  auto refused = DownloadsPeer::roomFor(proxy, 3, "pack:12", 51);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().As<store::SubjectFullError>(), nullptr);
  EXPECT_EQ(refused.error().As<store::SubjectFullError>()->Used, 0);
}

// Downloading again must not create a session each time. The recorded session is kept while it is
// open, so the count of creations stays at 1 after the second download and becomes 2 only once the
// session is finished.
TEST_F(DownloadsTest, AnOpenSessionIsReusedAndAFinishedOneReplaced) {
  ASSERT_TRUE(DownloadsPeer::pack(proxy, 12));
  const auto first = recorded("pack:12")->SessionID;
  ASSERT_TRUE(DownloadsPeer::pack(proxy, 12));
  EXPECT_EQ(recorded("pack:12")->SessionID, first);
  EXPECT_EQ(platform.Count("/api/v1/quenlo/sessions"), 1u);

  platform.WithPractice([&](auto& p) { p.sessions[first].finishedAt = "2026-12-15T12:00:00Z"; });
  ASSERT_TRUE(DownloadsPeer::pack(proxy, 12));
  EXPECT_NE(recorded("pack:12")->SessionID, first);
  EXPECT_EQ(platform.Count("/api/v1/quenlo/sessions"), 2u);
  // The finished session's answer keys went with it.
  auto old = db->Key(Context::Background(), first, 101);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->has_value());
}

TEST_F(DownloadsTest, KeptPicturesAreNotFetchedButCounted) {
  store::Cached pic{.Status = 0, .ContentType = "image/png", .ETag = "", .Body = {1}, .At = 0};
  // The store's key is the unescaped path, space included. Seeding the escaped form would not be
  // found, and the picture would be requested.
  ASSERT_TRUE(db->PutCache(Context::Background(), "/api/v1/qbank/images/q/201 b.png", pic));
  ASSERT_TRUE(DownloadsPeer::pack(proxy, 13));
  EXPECT_EQ(platform.Count("/api/v1/qbank/images/q/201 b.png"), 0u);
  auto job = proxy.DownloadJobs().at("pack:13");
  // A picture already kept moves the count on like a fetched one; otherwise the job would end at 0
  // of 1.
  EXPECT_EQ(job.Done, 1);
  EXPECT_EQ(job.Total, 1);
}

TEST_F(DownloadsTest, APictureKeyIsAskedEscapedAndKeptUnderTheKey) {
  ASSERT_TRUE(DownloadsPeer::pack(proxy, 13));
  auto calls = platform.CallsOf("/api/v1/qbank/images/q/201 b.png");
  ASSERT_EQ(calls.size(), 1u);
  // The target is the request as sent, with %20, whereas the path used to look up calls is the
  // decoded form.
  EXPECT_EQ(calls[0].target, "/api/v1/qbank/images/q/201%20b.png");
  EXPECT_TRUE(kept("/api/v1/qbank/images/q/201 b.png"));
}

// An answer refusing one picture costs only that picture: the job still ends as "done" and the
// pack is recorded.
TEST_F(DownloadsTest, APictureThePlatformRefusesIsLoggedAndTheDownloadEnds) {
  platform.Script("GET", "/api/v1/qbank/images/q/101.png",
                  [](const testsupport::Call&) { return Reply::Problem(404, "No such picture."); });
  const Job job = awaitEnd(proxy.StartDownload("pack", 12, 0));
  EXPECT_EQ(job.State, "done");
  EXPECT_TRUE(sink->Has("picture not kept"));
  EXPECT_TRUE(recorded("pack:12"));
}

// A download whose picture loop goes on after its sign-in's wipe lists no job
// again. The person signs out while the platform answers a picture, and the
// loop's next step (its log of the picture not kept) waits for the wipe's end.
TEST_F(DownloadsTest, ALoopThatOutlastsTheWipeListsNoJobAgain) {
  class HeldSink final : public logging::Sink {
   public:
    testsupport::Gate wiped;
    void Write(std::string_view record) override {
      // Holds back only the loop's own record. Were other records to wait as well, one written
      // during the sign-out could block it before the gate is opened.
      if (record.find("picture not kept") != std::string_view::npos) {
        EXPECT_TRUE(wiped.Wait()) << "the wipe never ended";
      }
    }
  };
  // Shared between the logger and the Wiped callback, so the gate lives as long as either may use
  // it.
  auto held = std::make_shared<HeldSink>();
  proxy.Log = std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Sink>>{held});
  proxy.Wiped = [held] { held->wiped.Open(); };
  // The sign-out is served from inside the picture's answer, so it surely falls while the download
  // is waiting for that picture. The 404 then sends the loop on to its log record, where it is
  // held.
  platform.Script("GET", "/api/v1/qbank/images/q/101.png", [&](const testsupport::Call&) {
    auto out = serve("POST", "/api/v1/auth/logout", "", {{"Content-Type", "application/json"}});
    EXPECT_EQ(out.Code(), 204);
    return Reply::Problem(404, "No such picture.");
  });
  (void)proxy.StartDownload("pack", 12, 0);
  // The picture must have been asked for, and the download's turn be over, before the jobs are
  // read. An earlier look could find an empty list merely because the loop had not tried to list
  // anything yet.
  ASSERT_TRUE(platform.AwaitCount("/api/v1/qbank/images/q/101.png", 1));
  ProxyPeer::awaitDownloadTurn(proxy);
  EXPECT_FALSE(tokens->SignedIn());
  // A change made without the era would create the job anew, since setting a missing key adds it;
  // the era noted at the start no longer matches after the wipe, so the change is dropped.
  EXPECT_EQ(proxy.DownloadJobs(), (std::map<std::string, Job>{}));
}

// Unlike a refusal, a connection closed without an answer ends the whole download: the job fails
// and no record is written, so a pack is not shown as available with its pictures cut short.
TEST_F(DownloadsTest, TheLineGoingDownWhilePicturesAreFetchedFailsTheDownload) {
  platform.Script("GET", "/api/v1/qbank/images/q/101.png", [](const testsupport::Call&) {
    Reply r;
    r.closeUnanswered = true;
    return r;
  });
  const Job job = awaitEnd(proxy.StartDownload("pack", 12, 0));
  EXPECT_EQ(job.State, "failed");
  EXPECT_EQ(job.Error, "You're offline.");
  EXPECT_FALSE(recorded("pack:12"));
}

TEST_F(DownloadsTest, PictureKeysThatWalkThePathAreSkippedWithoutARequest) {
  const std::string doc =
      R"({"a":{"image_key":"../../auth/me"},"b":[{"explanation_image_key":"q//x"}],)"
      R"("c":{"image_key":"."},"d":{"image_key":"q/101.png"},"e":{"image_key":""}})";
  platform.ClearLog();
  // Of five image keys the empty one is not counted, which leaves a Total of 4. Three of those are
  // skipped for their pieces and one is requested. The second text does not parse and adds
  // nothing, without failing the call.
  ASSERT_TRUE(DownloadsPeer::keepPictures(proxy, "pack:1", {doc, "not json"}));
  auto calls = platform.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/v1/qbank/images/q/101.png");
  auto job = proxy.DownloadJobs().at("pack:1");
  EXPECT_EQ(job.Total, 4);
  // Skipped keys count as handled too, so the job does not hang short of its total.
  EXPECT_EQ(job.Done, 4);
  EXPECT_TRUE(sink->Has("../../auth/me"));
}

TEST_F(DownloadsTest, OneDownloadRunsAtATime) {
  auto gate = platform.Hold("/api/v1/quenlo/packs/12");
  const auto a = proxy.StartDownload("pack", 12, 0);
  // Makes sure the first download has the turn before the second is asked for; otherwise either
  // thread might get it first.
  ASSERT_TRUE(gate->AwaitWaiting(1));
  const auto b = proxy.StartDownload("pack", 13, 0);
  EXPECT_EQ(proxy.DownloadJobs().at(a).State, "working");
  EXPECT_EQ(proxy.DownloadJobs().at(b).State, "waiting");
  // Waiting for the turn comes before any request, so a queued download puts no load on the
  // platform.
  EXPECT_EQ(platform.Count("/api/v1/quenlo/packs/13"), 0u);
  gate->Open();
  EXPECT_EQ(awaitEnd(a).State, "done");
  EXPECT_EQ(awaitEnd(b).State, "done");
}

// Asked for with nobody signed in, no kind of download starts, and none gives
// a key: there is no job to follow by it.
TEST_F(DownloadsTest, AskedForWithNobodySignedInNoneStartsOrGivesAKey) {
  // Undoes the sign-in of SetUp. The counts below are ones their kinds accept, so the empty keys
  // come from the missing sign-in alone.
  ASSERT_TRUE(tokens->Clear());
  platform.ClearLog();
  struct Case {
    std::string kind;
    std::int64_t id;
    int count;
  } cases[] = {{"pack", 12, 0}, {"subject", 3, 5}, {"lesson", 40, 0}, {"theory", 3, 3}};
  for (const auto& c : cases) EXPECT_EQ(proxy.StartDownload(c.kind, c.id, c.count), "") << c.kind;
  // Reading the jobs and calls only after this leaves a wrongly started download the time to show
  // itself.
  ProxyPeer::awaitDownloadTurn(proxy);
  EXPECT_EQ(proxy.DownloadJobs(), (std::map<std::string, Job>{}));
  EXPECT_TRUE(platform.Calls().empty());
}

// A download asked for by one sign-in starts only while that sign-in is the
// one held: after a sign-out and another's sign-in, no kind of download
// starts for the second person from the first's ask.
TEST_F(DownloadsTest, AskedForByASignInThatHasEndedNoneStarts) {
  // Must be taken before the sign-in is cleared, because it ties the context to the sign-in held
  // at this moment.
  const Context askedByA = ProxyPeer::underSignInNow(proxy, Context::Background());
  ASSERT_TRUE(tokens->Clear());
  signIn();
  platform.ClearLog();
  struct Case {
    std::string kind;
    std::int64_t id;
    int count;
  } cases[] = {{"pack", 12, 0}, {"subject", 3, 5}, {"lesson", 40, 0}, {"theory", 3, 3}};
  for (const auto& c : cases) {
    // Somebody is signed in here, so a check for just any sign-in would let these through; the
    // context's sign-in has to be the current one.
    EXPECT_EQ(proxy.StartDownload(c.kind, c.id, c.count, askedByA), "") << c.kind;
  }
  ProxyPeer::awaitDownloadTurn(proxy);
  EXPECT_EQ(proxy.DownloadJobs(), (std::map<std::string, Job>{}));
  EXPECT_TRUE(platform.Calls().empty());

  // The sign-in held now asks for its own.
  const Context askedByB = ProxyPeer::underSignInNow(proxy, Context::Background());
  // Same kind and identifier as the first refused case, so only the context's sign-in makes the
  // difference.
  EXPECT_EQ(awaitEnd(proxy.StartDownload("pack", 12, 0, askedByB)).State, "done");
}

// Unlike an ask without a sign-in, these do get a key: the person can follow it to the failed job
// and read why. An unknown kind is carried into the key as given.
TEST_F(DownloadsTest, CountsAndKindsThatCannotRunFailTheirJobs) {
  struct Case {
    std::string kind;
    int count;
    std::string error;
  } cases[] = {{"subject", 0, "choose 1 to 200 questions"},
               {"video", 0, "unknown download \"video\""}};
  for (const auto& c : cases) {
    const auto key = proxy.StartDownload(c.kind, 3, c.count);
    EXPECT_EQ(key, c.kind + ":3");
    const Job job = awaitEnd(key);
    EXPECT_EQ(job.State, "failed") << c.kind;
    EXPECT_EQ(job.Error, c.error);
  }
  EXPECT_TRUE(sink->Has("download"));
}

// The whole offline road of a pack: downloaded with its answers while online,
// its session answered once the line is gone, marked on this computer, and
// the answers sent when the platform is back.
class DownloadedPackOfflineTest : public DownloadsTest {
 protected:
  // The proxy is given a plain pointer to this outbox, while the fixture owns it. It is destroyed
  // before the base fixture's members, so TearDown takes the pointer back first.
  std::unique_ptr<outbox::Outbox> box;

  void SetUp() override {
    DownloadsTest::SetUp();
    box = sendingOutbox();
    // Lets the outbox's finding that the line is gone switch the shared online state, as a failed
    // request would.
    box->OnOffline = [this] { online->Set(false); };
    proxy.Outbox = box.get();
  }
  void TearDown() override { proxy.Outbox = nullptr; }

  // `answers` is spliced into the body as JSON text, so it must be a complete array.
  http::Recorder answer(std::int64_t session, const std::string& answers) {
    return serve("POST", "/api/v1/quenlo/sessions/" + std::to_string(session) + "/answers",
                 R"({"answers":)" + answers + "}", {{"Content-Type", "application/json"}});
  }
};

TEST_F(DownloadedPackOfflineTest, ItsSessionIsAnsweredAndMarkedOfflineAndSentLater) {
  // Both downloads must have ended before the platform stops. Pack 12 brings its answers and pack
  // 13 does not, which gives one session that can be marked offline and one that cannot.
  ASSERT_EQ(awaitEnd(proxy.StartDownload("pack", 12, 0)).State, "done");
  ASSERT_EQ(awaitEnd(proxy.StartDownload("pack", 13, 0)).State, "done");
  const std::int64_t session = recorded("pack:12")->SessionID;
  const std::int64_t plain = recorded("pack:13")->SessionID;

  platform.Stop();
  // The first call finds the platform gone and answers from what was kept.
  auto page = serve("GET", "/api/v1/quenlo/sessions/" + std::to_string(session));
  ASSERT_EQ(page.Code(), 200) << page.Body();
  // Nothing set this by hand: the failed call itself turned the state to offline.
  EXPECT_FALSE(online->Is());
  auto picture = serve("GET", "/api/v1/qbank/images/q/101.png");
  EXPECT_EQ(picture.Code(), 200);
  EXPECT_EQ(picture.Body(), testsupport::Platform::PictureBytes("q/101.png"));

  // One right choice, one wrong one and a number with spaces around it. Marking ignores those
  // spaces, but the answer is stored and sent as typed, as the final comparison shows.
  auto marked =
      answer(session, R"([{"question_id":101,"answer":"B"},{"question_id":102,"answer":"false"},)"
                      R"({"question_id":103,"answer":" 9.81 "}])");
  ASSERT_EQ(marked.Code(), 200) << marked.Body();
  auto marks = json::Parse(marked.Body());
  ASSERT_TRUE(marks && marks->is_array() && marks->size() == 3u) << marked.Body();
  EXPECT_EQ((*marks)[0]["correct"], true);
  EXPECT_EQ((*marks)[1]["correct"], false);
  EXPECT_EQ((*marks)[2]["correct"], true);
  EXPECT_EQ((*marks)[0]["reveal"]["correct_answer"], "B");
  // The essay has no key, and pack 13 came without its answers: kept, not marked.
  for (auto [s, a] : {std::pair{session, R"([{"question_id":104,"answer":"It slows."}])"},
                      std::pair{plain, R"([{"question_id":201,"answer":"C"}])"}}) {
    auto saved = answer(s, a);
    // The 503 means the answer could not be marked now, not that it was lost: it waits in the
    // outbox like the marked ones.
    EXPECT_EQ(saved.Code(), 503) << s;
    EXPECT_NE(saved.Body().find("Your answers are saved on this device"), std::string::npos);
  }

  // A replay shows what was answered, with the marks made here.
  page = serve("GET", "/api/v1/quenlo/sessions/" + std::to_string(session));
  ASSERT_EQ(page.Code(), 200);
  auto doc = json::Parse(page.Body());
  ASSERT_TRUE(doc);
  const auto& first = (*doc)["questions"][0];
  EXPECT_EQ(first["id"], 101);
  EXPECT_EQ(first["answer"], "B");
  EXPECT_EQ(first["correct"], true);

  auto waiting = box->WaitingFor(Context::Background(), "answers:");
  ASSERT_TRUE(waiting);
  // Waiting entries are counted by answer, not by request: three marked, the essay and the one of
  // pack 13 make 5 from three requests.
  EXPECT_EQ(waiting->size(), 5u);
  EXPECT_EQ(platform.Count("/api/v1/quenlo/sessions/" + std::to_string(session) + "/answers"), 0u);

  // Back online: the outbox delivers them and the platform holds them.
  ASSERT_TRUE(platform.Restart());
  online->Set(true);
  // Flush gives the number delivered, so 5 means that nothing was left behind or sent twice.
  EXPECT_EQ(box->Flush(Context::Background()), 5);
  platform.WithPractice([&](auto& p) {
    // Comparing whole maps also catches an answer filed under the wrong session.
    EXPECT_EQ(p.sessions[session].answers,
              (std::map<std::int64_t, std::string>{
                  {101, "B"}, {102, "false"}, {103, " 9.81 "}, {104, "It slows."}}));
    EXPECT_EQ(p.sessions[plain].answers, (std::map<std::int64_t, std::string>{{201, "C"}}));
  });
}

}  // namespace
}  // namespace testing
}  // namespace velkora::proxy
