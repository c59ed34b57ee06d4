// Downloads and the media rewrite against the work they stand on, on one
// machine and one disk:
//  - a pack of 500 questions with a picture of 30 KiB each, downloaded from the
//    loopback platform through downloadPack, against 500 client GETs of those
//    pictures with PutCache of each: at most 1.3 times as much;
//  - withMediaViaApp over a 1 MiB JSON body that names no media, against a
//    plain search for the two member names: at most 1.1 times as much;
//  - the same over a 1 MiB body of video records that name their media,
//    against json::raw::Compact of that body: at most 2.5 times as much (the
//    "ratio" counter of RewriteWithMediaAgainstCompact).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "auth/tokens.h"
#include "http/client.h"
#include "json/raw.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "proxy/proxy.h"
#include "proxy_wiring.h"
#include "store/records.h"
#include "store/store.h"
#include "store/testutil.h"
#include "support/platform.h"

namespace velkora::proxy {

// The downloads' own road, for this benchmark.
class DownloadsPeer {
 public:
  static Result<void> pack(Proxy& p, std::int64_t id) {
    return p.downloadPack(Context::Background(), "pack:" + std::to_string(id), id);
  }
  static std::string withMediaViaApp(Proxy& p, std::string body) {
    return p.withMediaViaApp(std::move(body));
  }
};

}  // namespace velkora::proxy

namespace {

using namespace velkora;
using testsupport::Reply;

constexpr std::int64_t kPack = 90;
constexpr int kPictures = 500;
constexpr std::size_t kPictureSize = 30u << 10;
constexpr std::size_t kBodySize = 1u << 20;
const std::string kImages = "/api/v1/qbank/images/";

// A JSON list of records of about `size` bytes; with `media`, each names its
// playlist, its original and two caption files on a handful of hosts.
std::string videoList(std::size_t size, bool media) {
  std::string out = "[";
  for (int i = 0; out.size() < size; ++i) {
    if (i > 0) out += ',';
    const std::string n = std::to_string(i);
    const std::string host = "https://cdn" + std::to_string(i % 4) + ".example";
    out += R"({"id":)" + n + R"(,"title":"Lesson )" + n +
           R"(","duration":1234.5678901234567,"views":123456789012345678901,)" +
           R"("description":")" + std::string(600, 'd') + R"(","tags":["a","b","c"],)";
    if (media) {
      out += R"("hls_url":")" + host + "/v/" + n + R"(/index.m3u8?token=abc",)" +
             R"("original_url":")" + host + "/v/" + n + R"(/original.mp4",)" +
             R"("caption_tracks":[{"lang":"en","url":")" + host + "/v/" + n +
             R"(/en.vtt"},{"lang":"fr","url":")" + host + "/v/" + n + R"(/fr.vtt"}],)";
    } else {
      out += R"("playlist":"/v/)" + n + R"(/index.m3u8","original":"/v/)" + n +
             R"(/original.mp4","captions":[{"lang":"en"},{"lang":"fr"}],)";
    }
    out += R"("teacher":{"id":7,"name":"A. Teacher","bio":null}})";
  }
  return out + "]";
}

// One platform, store and proxy for the whole run.
struct World {
  testsupport::Platform platform;
  store::testing::TempDir dir;
  std::shared_ptr<keychain::Keychain> keys =
      keychain::Keychain::Open("velkora-bench", std::make_shared<keychain::FakeBackend>());
  std::unique_ptr<store::Store> db;
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>();
  std::shared_ptr<auth::Tokens> tokens = std::make_shared<auth::Tokens>();
  proxy::Proxy p;
  std::string access;
  std::vector<std::string> pictures;  // the picture keys of the pack
  const std::string plainBody = videoList(kBodySize, false);
  const std::string mediaBody = videoList(kBodySize, true);

  World() {
    db = std::move(*store::Store::Open(dir.File("velkora.db"),
                                       store::SecretsFrom(keys, keychain::ErrNotFound)));
    access = bench::WireToPlatform(platform, p, tokens, keys, client, db.get());

    // 500 questions over ten subjects (no subject may keep more than 50).
    platform.WithPractice([&](testsupport::Practice& pr) {
      testsupport::Practice::Pack pack{kPack, "Bench pack", 1001, 1, true, {}};
      for (int i = 0; i < kPictures; ++i) {
        const std::int64_t id = 5000 + i;
        const std::string key = "bench/" + std::to_string(id) + ".png";
        pr.questions[id] = {id, "mcq", 1001 + i / 50, "Question " + std::to_string(id), "B", key};
        pack.questions.push_back(id);
        pictures.push_back(key);
      }
      pr.packs[kPack] = pack;
    });
    const std::string picture(kPictureSize, 'p');
    platform.Script("GET", kImages + "*", [picture](const testsupport::Call&) {
      return Reply::Text(200, "image/png", picture);
    });
  }

  // Forgets the kept pictures, so that the next run fetches every one.
  void forgetPictures() {
    (void)db->Database().Exec(Context::Background(), "DELETE FROM cache WHERE key LIKE ?",
                              {kImages + "%"});
  }
};

World& world() {
  static World* w = new World();  // lives to the end of the process
  return *w;
}

void DownloadPack(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    w.forgetPictures();
    state.ResumeTiming();
    if (auto done = proxy::DownloadsPeer::pack(w.p, kPack); !done) {
      state.SkipWithError(done.error().Text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kPictures * kPictureSize);
}

void ClientGetsAndKeepsThePictures(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    w.forgetPictures();
    state.ResumeTiming();
    for (const std::string& key : w.pictures) {
      http::OutgoingRequest req;
      req.url = w.platform.Base() + kImages + key;
      req.header.Set("Authorization", "Bearer " + w.access);
      auto resp = w.client->Do(Context::Background(), std::move(req));
      if (!resp) {
        state.SkipWithError("the client got no answer");
        return;
      }
      auto body = resp->ReadAll(12u << 20);
      if (!body || body->size() != kPictureSize) {
        state.SkipWithError("a picture was cut short");
        return;
      }
      store::Cached kept{.Status = resp->Status(),
                         .ContentType = resp->Header().Get("Content-Type"),
                         .ETag = "",
                         .Body = store::Bytes(body->begin(), body->end()),
                         .At = 0};
      (void)w.db->PutCache(Context::Background(), kImages + key, kept);
    }
  }
  state.SetBytesProcessed(state.iterations() * kPictures * kPictureSize);
}

void RewriteWithoutMedia(benchmark::State& state) {
  World& w = world();
  std::string body = w.plainBody;
  for (auto _ : state) {
    // As the forwarding road does: the body goes in and comes back out.
    body = proxy::DownloadsPeer::withMediaViaApp(w.p, std::move(body));
    benchmark::DoNotOptimize(body.data());
  }
  if (body != w.plainBody) state.SkipWithError("a body without media was changed");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void SearchForTheNames(benchmark::State& state) {
  World& w = world();
  const std::string& body = w.plainBody;
  for (auto _ : state) {
    bool found = body.find("\"hls_url\"") != std::string::npos ||
                 body.find("\"original_url\"") != std::string::npos;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void RewriteWithMedia(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    // The forwarding road hands its body over; the copy for each round is
    // not part of the rewrite.
    state.PauseTiming();
    std::string body = w.mediaBody;
    state.ResumeTiming();
    std::string out = proxy::DownloadsPeer::withMediaViaApp(w.p, std::move(body));
    if (out.size() == w.mediaBody.size()) state.SkipWithError("nothing was rewritten");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(w.mediaBody.size()));
}

void CompactOfTheBody(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::string out = json::raw::Compact(w.mediaBody);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(w.mediaBody.size()));
}

// How many times `body` holds `text`.
std::size_t countOf(const std::string& body, std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) {
    ++n;
  }
  return n;
}

// Both in turn, each going first every other time, so that a busy machine
// slows them alike.
void RewriteWithMediaAgainstCompact(benchmark::State& state) {
  World& w = world();
  // Every record names four addresses, and each becomes a local one.
  const std::size_t records = countOf(w.mediaBody, "\"hls_url\"");
  const std::string once = proxy::DownloadsPeer::withMediaViaApp(w.p, w.mediaBody);
  if (records == 0 || countOf(w.mediaBody, "\"/_desktop/remote/") != 0 ||
      countOf(once, "\"/_desktop/remote/") != 4 * records) {
    state.SkipWithError("the body's media addresses were not all rewritten");
    return;
  }
  using clock = std::chrono::steady_clock;
  clock::duration rewrite{}, compact{};
  bool rewriteFirst = true;
  for (auto _ : state) {
    // The forwarding road hands its body over; the copy for each round is
    // not part of the rewrite.
    std::string body = w.mediaBody;
    auto timeRewrite = [&] {
      const auto t0 = clock::now();
      std::string out = proxy::DownloadsPeer::withMediaViaApp(w.p, std::move(body));
      benchmark::DoNotOptimize(out.data());
      rewrite += clock::now() - t0;
    };
    auto timeCompact = [&] {
      const auto t0 = clock::now();
      std::string out = json::raw::Compact(w.mediaBody);
      benchmark::DoNotOptimize(out.data());
      compact += clock::now() - t0;
    };
    if (rewriteFirst) {
      timeRewrite();
      timeCompact();
    } else {
      timeCompact();
      timeRewrite();
    }
    rewriteFirst = !rewriteFirst;
  }
  if (compact.count() > 0) {
    state.counters["ratio"] =
        static_cast<double>(rewrite.count()) / static_cast<double>(compact.count());
  }
}

BENCHMARK(DownloadPack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ClientGetsAndKeepsThePictures)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RewriteWithoutMedia)->Unit(benchmark::kMicrosecond);
BENCHMARK(SearchForTheNames)->Unit(benchmark::kMicrosecond);
BENCHMARK(RewriteWithMedia)->Unit(benchmark::kMillisecond);
BENCHMARK(CompactOfTheBody)->Unit(benchmark::kMillisecond);
BENCHMARK(RewriteWithMediaAgainstCompact)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
