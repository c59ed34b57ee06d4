// The offline road against its store reads alone, on one machine and one disk:
//  - a kept 300-question session page (about 1 MiB) with 300 given answers,
//    replayed through ServeHTTP, against its two store reads (Cache and
//    GivenIn): the replay should cost at most 1.5 times as much;
//  - OnSent of a delivered group of 300 answers, against 300 ServerMark
//    calls: at most 1.2 times as much.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/tokens.h"
#include "http/handler.h"
#include "http/request.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "outbox/outbox.h"
#include "proxy/online.h"
#include "proxy/proxy.h"
#include "store/records.h"
#include "store/store.h"
#include "store/testutil.h"

namespace {

using namespace velkora;

constexpr int kQuestions = 300;
constexpr std::int64_t kSession = 77;
const std::string kPage = "/api/v1/quenlo/sessions/77";
const std::string kReveal =
    R"({"correct_answer":"B","explanation":")" + std::string(400, 'e') + R"("})";

struct World {
  store::testing::TempDir dir;
  std::shared_ptr<keychain::Keychain> keys =
      keychain::Keychain::Open("velkora-bench", std::make_shared<keychain::FakeBackend>());
  std::unique_ptr<store::Store> db;
  proxy::Proxy p;
  std::vector<outbox::Item> group;
  std::string reply;

  World() {
    db = std::move(*store::Store::Open(dir.File("velkora.db"),
                                       store::SecretsFrom(keys, keychain::ErrNotFound)));
    p.Base = [] { return std::string("http://127.0.0.1:9"); };
    p.Tokens = std::make_shared<auth::Tokens>();
    p.Store = db.get();
    p.Online = proxy::NewOnline();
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

void ReplayThroughServeHTTP(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto r = http::NewRequest("GET", kPage);
    r->host = "app.velkora";
    http::Recorder rec;
    w.p.ServeHTTP(rec, *r);
    if (rec.Code() != 200) state.SkipWithError("the replay did not answer 200");
    benchmark::DoNotOptimize(rec.Body().data());
  }
}

void ReplaysStoreReadsAlone(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto page = w.db->Cache(Context::Background(), kPage);
    auto given = w.db->GivenIn(Context::Background(), kSession);
    if (!page || !*page || !given || given->size() != kQuestions) {
      state.SkipWithError("the kept page or answers did not read");
    }
    benchmark::DoNotOptimize(page);
    benchmark::DoNotOptimize(given);
  }
}

void OnSentOfAGroup(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    for (const outbox::Item& item : w.group) w.p.OnSent(item, w.reply);
  }
}

void ServerMarkCalls(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    for (int q = 1; q <= kQuestions; ++q) {
      (void)w.db->ServerMark(
          Context::Background(), kSession,
          store::Given{.QuestionID = q, .Answer = "B", .Correct = true, .Reveal = kReveal});
    }
  }
}

BENCHMARK(ReplayThroughServeHTTP)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReplaysStoreReadsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OnSentOfAGroup)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ServerMarkCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
