// Queueing and sending 10,000 answer writes through a platform that takes
// everything at once, next to the raw rate of committed SQLite transactions on
// the same disk: the outbox should be bounded by its commits, not its own work.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "once.h"
#include "outbox/outbox.h"
#include "store/store.h"
#include "store/testutil.h"

namespace velkora::outbox {
namespace {

// Every item is a commit of its own, and so a sync of the disk: the 30,000
// of a whole run can take a minute and more on a busy disk, which the
// suite's brief run has no use for.
const int kItems = bench::Once() ? 1'000 : 10'000;

std::unique_ptr<store::Store> openStore(const store::testing::TempDir& dir) {
  auto st =
      store::Store::Open(dir.File("velkora.db"), std::make_shared<store::testing::FakeSecrets>());
  if (!st) std::abort();
  if (!(*st)->DataKey(Context::Background())) std::abort();
  return std::move(*st);
}

// One small committed transaction at a time, on the store's own connection.
void BM_RawCommits(benchmark::State& state) {
  store::testing::TempDir dir;
  auto st = openStore(dir);
  const Context ctx = Context::Background();
  if (!st->Database().Exec(ctx, "CREATE TABLE scratch (id INTEGER PRIMARY KEY, v BLOB NOT NULL)"))
    std::abort();
  const store::Bytes value(120, 0x5a);
  for (auto _ : state) {
    for (int i = 0; i < kItems; ++i) {
      auto r = st->InTx(ctx, [&](store::Tx& tx) -> Result<void> {
        auto e = tx.Exec(ctx, "INSERT INTO scratch (v) VALUES (?)", {value});
        if (!e) return Fail(e.error());
        return Ok();
      });
      if (!r) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_RawCommits)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Put 10,000 answers (one commit each), then flush them: 34 requests of up to
// 300 answers, each group deleted in one transaction.
void BM_QueueAndFlushAnswers(benchmark::State& state) {
  store::testing::TempDir dir;
  auto st = openStore(dir);
  const Context ctx = Context::Background();
  std::size_t requests = 0;
  Outbox box(
      *st,
      [&](const Context&, std::string_view, std::string_view, std::string_view) -> Result<Reply> {
        ++requests;
        return Reply{200, "{}"};
      });
  int sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kItems; ++i) {
      const std::string key = "answers:" + std::to_string(i);
      const std::string body = R"({"answers":[{"question_id":)" + std::to_string(i) +
                               R"(,"answer":"B","at":1700000000}]})";
      if (!box.Put(ctx, "answers", "POST", "/api/v1/sessions/81/answers", body, key, false))
        std::abort();
    }
    sent += box.Flush(ctx);
  }
  if (sent != kItems * static_cast<int>(state.iterations())) std::abort();
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["requests"] = static_cast<double>(requests);
}
BENCHMARK(BM_QueueAndFlushAnswers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The flush alone, of 10,000 answers queued beforehand.
void BM_FlushAnswers(benchmark::State& state) {
  store::testing::TempDir dir;
  auto st = openStore(dir);
  const Context ctx = Context::Background();
  Outbox box(
      *st,
      [](const Context&, std::string_view, std::string_view, std::string_view) -> Result<Reply> {
        return Reply{200, "{}"};
      });
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kItems; ++i) {
      const std::string key = "answers:" + std::to_string(i);
      if (!box.Put(ctx, "answers", "POST", "/api/v1/sessions/81/answers",
                   R"({"answers":[{"question_id":1,"answer":"B"}]})", key, false))
        std::abort();
    }
    state.ResumeTiming();
    if (box.Flush(ctx) != kItems) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_FlushAnswers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace velkora::outbox

BENCHMARK_MAIN();
