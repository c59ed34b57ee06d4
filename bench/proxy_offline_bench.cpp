// The offline road against its store reads alone, on one machine and one disk:
//  - a kept 300-question session page (about 1 MiB) with 300 given answers,
//    replayed through ServeHTTP, against its two store reads (Cache and
//    GivenIn): the replay should cost at most 1.3 times as much (the "ratio"
//    counter of ReplayAgainstItsStoreReads);
//  - OnSent of a delivered group of 300 answers, against 300 ServerMark
//    calls: at most 1.2 times as much (the "ratio" counter of
//    OnSentAgainstServerMarks).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "auth/tokens.h"
#include "http/client.h"
#include "http/handler.h"
#include "http/request.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "outbox/outbox.h"
#include "proxy/online.h"
#include "proxy/proxy.h"
#include "proxy_wiring.h"
#include "store/records.h"
#include "store/store.h"
#include "store/testutil.h"
#include "support/platform.h"

namespace {

using namespace velkora;

constexpr int kQuestions = 300;
constexpr std::int64_t kSession = 77;
const std::string kPage = "/api/v1/quenlo/sessions/77";
const std::string kReveal =
    R"({"correct_answer":"B","explanation":")" + std::string(400, 'e') + R"("})";

struct World {
  testsupport::Platform platform;
  store::testing::TempDir dir;
  std::shared_ptr<keychain::Keychain> keys =
      keychain::Keychain::Open("velkora-bench", std::make_shared<keychain::FakeBackend>());
  std::unique_ptr<store::Store> db;
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>();
  std::shared_ptr<auth::Tokens> tokens = std::make_shared<auth::Tokens>();
  proxy::Proxy p;
  std::vector<outbox::Item> group;
  std::string reply;
  std::size_t pageSize = 0;  // of the kept page

  World() {
    db = std::move(*store::Store::Open(dir.File("velkora.db"),
                                       store::SecretsFrom(keys, keychain::ErrNotFound)));
    // A learner signed in who then lost the line: every replay reads that
    // sign-in, and none can reach the platform.
    (void)bench::WireToPlatform(platform, p, tokens, keys, client, db.get());
    platform.Stop();
    p.Online->Set(false);

    // About 3.4 KiB a question: 300 of them make a page of about 1 MiB.
    std::string questions = "[";
    reply = "[";
    for (int q = 1; q <= kQuestions; ++q) {
      if (q > 1) {
        questions += ',';
        reply += ',';
      }
      questions += R"({"id":)" + std::to_string(q) + R"(,"type":"mcq","text":")" +
                   std::string(3400, 't') + R"(","answer":null})";
      reply +=
          R"({"question_id":)" + std::to_string(q) + R"(,"correct":true,"reveal":)" + kReveal + "}";
      (void)db->PutGiven(
          Context::Background(), kSession,
          store::Given{.QuestionID = q, .Answer = "B", .Correct = true, .Reveal = kReveal});
      outbox::Item item;
      item.Kind = "answers";
      item.Path = kPage + "/answers";
      item.Body = R"({"answers":[{"question_id":)" + std::to_string(q) + R"(,"answer":"B"}]})";
      group.push_back(std::move(item));
    }
    questions += "]";
    reply += "]";
    const std::string page =
        R"({"id":77,"mode":"practice","kind":"cbt","questions":)" + questions + "}";
    pageSize = page.size();
    (void)db->PutCache(Context::Background(), kPage,
                       store::Cached{.Status = 200,
                                     .ContentType = "application/json",
                                     .ETag = "",
                                     .Body = store::Bytes(page.begin(), page.end()),
                                     .At = 0});
  }
};

World& world() {
  static World* w = new World();  // lives to the end of the process
  return *w;
}

// One replay of the kept page into `rec`; whether it answered 200.
bool replay(World& w, http::Recorder& rec) {
  auto r = http::NewRequest("GET", kPage);
  r->host = "app.velkora";
  w.p.ServeHTTP(rec, *r);
  benchmark::DoNotOptimize(rec.Body().data());
  return rec.Code() == 200;
}

// Whether a replay laid every given answer over its question.
bool laidEveryAnswer(const World& w, const std::string& page) {
  int marked = 0;
  for (std::size_t at = page.find(R"("answer":"B","correct":true,"id":)"); at != std::string::npos;
       at = page.find(R"("answer":"B","correct":true,"id":)", at + 1)) {
    ++marked;
  }
  return marked == kQuestions && page.size() > w.pageSize;
}

bool readStore(World& w) {
  auto page = w.db->Cache(Context::Background(), kPage);
  auto given = w.db->GivenIn(Context::Background(), kSession);
  benchmark::DoNotOptimize(page);
  benchmark::DoNotOptimize(given);
  return page && *page && given && given->size() == kQuestions;
}

void markAll(World& w) {
  for (int q = 1; q <= kQuestions; ++q) {
    (void)w.db->ServerMark(
        Context::Background(), kSession,
        store::Given{.QuestionID = q, .Answer = "B", .Correct = true, .Reveal = kReveal});
  }
}

void ReplayThroughServeHTTP(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    http::Recorder rec;
    if (!replay(w, rec)) state.SkipWithError("the replay did not answer 200");
  }
}

void ReplaysStoreReadsAlone(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    if (!readStore(w)) state.SkipWithError("the kept page or answers did not read");
  }
}

// Both in turn, each going first every other time, so that a busy machine
// slows them alike.
template <class Ours, class Floor>
void against(benchmark::State& state, Ours ours, Floor floor) {
  using clock = std::chrono::steady_clock;
  clock::duration mine{}, theirs{};
  bool oursFirst = true;
  for (auto _ : state) {
    auto timeOurs = [&] {
      const auto t0 = clock::now();
      const bool ok = ours();
      mine += clock::now() - t0;
      return ok;
    };
    auto timeFloor = [&] {
      const auto t0 = clock::now();
      const bool ok = floor();
      theirs += clock::now() - t0;
      return ok;
    };
    const bool ok = oursFirst ? timeOurs() && timeFloor() : timeFloor() && timeOurs();
    oursFirst = !oursFirst;
    if (!ok) {
      state.SkipWithError("a round did not do its work");
      return;
    }
  }
  if (theirs.count() > 0) {
    state.counters["ratio"] =
        static_cast<double>(mine.count()) / static_cast<double>(theirs.count());
  }
}

void ReplayAgainstItsStoreReads(benchmark::State& state) {
  World& w = world();
  if (http::Recorder first; !replay(w, first) || !laidEveryAnswer(w, first.Body())) {
    state.SkipWithError("the replay did not lay the given answers over the page");
    return;
  }
  against(
      state,
      [&] {
        http::Recorder rec;
        return replay(w, rec);
      },
      [&] { return readStore(w); });
}

void OnSentOfAGroup(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    for (const outbox::Item& item : w.group) w.p.OnSent(item, w.reply);
  }
}

void ServerMarkCalls(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) markAll(w);
}

void OnSentAgainstServerMarks(benchmark::State& state) {
  World& w = world();
  against(
      state,
      [&] {
        for (const outbox::Item& item : w.group) w.p.OnSent(item, w.reply);
        return true;
      },
      [&] {
        markAll(w);
        return true;
      });
}

BENCHMARK(ReplayThroughServeHTTP)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReplaysStoreReadsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReplayAgainstItsStoreReads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OnSentOfAGroup)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ServerMarkCalls)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OnSentAgainstServerMarks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
