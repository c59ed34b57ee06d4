// GETs from a page of the real window: answered in-process on the app's
// scheme, against the same page served by a loopback web server. Needs a
// display (run under xvfb-run -a). The scheme should take at most twice the
// loopback time for 1 KiB and give at least half its throughput for 1 MiB:
// the "ratio" counter of BM_SchemeAgainstLoopback, the scheme's time over the
// loopback's, each side's fetches in turn in one run.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "http/handler.h"
#include "platform/window.h"
#include "platform/window_gtk.h"

namespace {

using namespace velkora;

const char* kPage = "<!doctype html><title>bench</title><p>bench</p>";
std::string body(size_t n) {
  return std::string(n, 'x');
}

Context window = Context::Background();
std::string loopback;

bool js(std::string_view script, std::string* out = nullptr) {
  auto got = platform::gtk::CallAsyncJavaScript(window, script);
  if (out != nullptr) *out = got ? *got : got.error().Text();
  return got.has_value();
}

// Pages of the view that have finished loading, counted by the window's
// OnDomReady.
std::mutex loadsMu;
std::condition_variable loadsCv;
int loads = 0;

void loaded() {
  {
    std::scoped_lock lock(loadsMu);
    ++loads;
  }
  loadsCv.notify_all();
}

// Leads the view to `address` and waits for its page to finish loading. No
// script is run in the view while it changes pages: a call still under way
// when its page goes is never answered. Whether it got there.
bool goTo(const std::string& address) {
  const std::string quoted = "\"" + address + "\"";
  std::string now;
  if (js("return location.href;", &now) && now == quoted) return true;
  int before = 0;
  {
    std::scoped_lock lock(loadsMu);
    before = loads;
  }
  // The page is left after this call has been answered.
  if (!js("setTimeout(() => { location.href = '" + address + "'; }, 0); return true;")) {
    return false;
  }
  {
    std::unique_lock lock(loadsMu);
    if (!loadsCv.wait_for(lock, std::chrono::seconds(30), [&] { return loads > before; })) {
      return false;
    }
  }
  return js("return location.href;", &now) && now == quoted;
}

std::string fetches(size_t n, int times) {
  return "let total = 0; for (let i = 0; i < " + std::to_string(times) +
         "; i++) { const r = await fetch('/data?n=" + std::to_string(n) +
         "'); total += (await r.arrayBuffer()).byteLength; } return total;";
}

// Runs `times` fetches of n bytes in one call from the page; whether all of
// them came whole.
bool fetchAll(size_t n, int times, std::string* got) {
  return js(fetches(n, times), got) && *got == std::to_string(n * static_cast<size_t>(times));
}

void fetchFrom(benchmark::State& state, const std::string& page) {
  if (!goTo(page)) {
    state.SkipWithError("the page did not load");
    return;
  }
  size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::string got;
    if (!fetchAll(n, 1, &got)) {
      static std::string why;
      why = "the fetch failed: " + got;
      state.SkipWithError(why.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_Scheme(benchmark::State& state) {
  fetchFrom(state, "velkora://app/");
}
void BM_Loopback(benchmark::State& state) {
  fetchFrom(state, loopback + "/");
}
BENCHMARK(BM_Scheme)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Loopback)->Arg(1024)->Arg(1 << 20)->UseRealTime();

// Each iteration: a run of fetches from the scheme's page, then the same from
// the loopback page, each timed as one call into the page so that the call's
// own cost is spread over the run. The pages change between the runs, untimed,
// and each run starts after one fetch of its own, so that both sides have
// their connection and their page's code warm.
void BM_SchemeAgainstLoopback(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const size_t n = static_cast<size_t>(state.range(0));
  const int times = n <= 1024 ? 50 : 5;
  Clock::duration scheme{}, plain{};
  auto run = [&](const std::string& page, Clock::duration& spent) {
    std::string got;
    if (!goTo(page) || !fetchAll(n, 1, &got)) return false;
    const auto t0 = Clock::now();
    const bool ok = fetchAll(n, times, &got);
    spent += Clock::now() - t0;
    return ok;
  };
  for (auto _ : state) {
    const auto before = scheme + plain;
    if (!run("velkora://app/", scheme) || !run(loopback + "/", plain)) {
      state.SkipWithError("a fetch failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(scheme + plain - before).count());
  }
  const double fetched = static_cast<double>(state.iterations()) * times;
  state.counters["scheme_us"] = std::chrono::duration<double, std::micro>(scheme).count() / fetched;
  state.counters["loopback_us"] =
      std::chrono::duration<double, std::micro>(plain).count() / fetched;
  if (plain.count() > 0) {
    state.counters["ratio"] =
        static_cast<double>(scheme.count()) / static_cast<double>(plain.count());
  }
}
BENCHMARK(BM_SchemeAgainstLoopback)->Arg(1024)->Arg(1 << 20)->UseManualTime();

size_t sizeOf(std::string_view query) {
  size_t at = query.find("n=");
  return at == std::string_view::npos ? 0 : std::stoul(std::string(query.substr(at + 2)));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  httplib::Server server;
  // Without it a small answer waits for the reader's delayed acknowledgement
  // of its headers before its body goes out (tens of milliseconds).
  server.set_tcp_nodelay(true);
  server.Get("/", [](const httplib::Request&, httplib::Response& w) {
    w.set_content(kPage, "text/html");
  });
  server.Get("/data", [](const httplib::Request& r, httplib::Response& w) {
    w.set_content(body(std::stoul(r.get_param_value("n"))), "application/octet-stream");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { server.listen_after_bind(); });
  loopback = "http://127.0.0.1:" + std::to_string(port);

  platform::Options o;
  o.Title = "velkora fetch bench";
  o.Width = 800;
  o.Height = 600;
  o.AssetHandler = http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/data") {
      std::string b = body(sizeOf(r.raw_query));
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Header().Set("Content-Length", std::to_string(b.size()));
      (void)w.Write(b);
      return;
    }
    w.Header().Set("Content-Type", "text/html");
    (void)w.Write(kPage);
  });
  o.OnDomReady = [](const Context&) { loaded(); };
  o.OnStartup = [&](const Context& c) {
    {
      std::unique_lock lock(loadsMu);
      loadsCv.wait(lock, [] { return loads > 0; });
    }
    window = c;
    benchmark::RunSpecifiedBenchmarks();
    platform::WindowOf(c).value()->Quit();
  };
  auto ran = platform::Run(o);
  server.stop();
  benchmark::Shutdown();
  return ran ? 0 : 1;
}
