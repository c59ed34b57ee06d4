// GETs from a page of the real window: answered in-process on the app's
// scheme, against the same page served by a loopback web server. Needs a
// display (run under xvfb-run -a). The scheme should take at most twice the
// loopback time for 1 KiB and give at least half its throughput for 1 MiB.
#include <benchmark/benchmark.h>
#include <httplib.h>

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

void goTo(const std::string& address) {
  std::string now;
  if (js("return location.href;", &now) && now == "\"" + address + "\"") return;
  js("location.href = '" + address + "'; return true;");
  for (int i = 0; i < 500; i++) {
    std::string at;
    if (js("return location.href;", &at) && at == "\"" + address + "\"") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void fetchFrom(benchmark::State& state, const std::string& page) {
  goTo(page);
  size_t n = static_cast<size_t>(state.range(0));
  std::string script = "const r = await fetch('/data?n=" + std::to_string(n) +
                       "'); return (await r.arrayBuffer()).byteLength;";
  for (auto _ : state) {
    std::string got;
    if (!js(script, &got) || got != std::to_string(n)) {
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

size_t sizeOf(std::string_view query) {
  size_t at = query.find("n=");
  return at == std::string_view::npos ? 0 : std::stoul(std::string(query.substr(at + 2)));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  httplib::Server server;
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
  std::atomic<bool> ready{false};
  o.OnDomReady = [&](const Context&) { ready = true; };
  o.OnStartup = [&](const Context& c) {
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    window = c;
    benchmark::RunSpecifiedBenchmarks();
    platform::WindowOf(c).value()->Quit();
  };
  auto ran = platform::Run(o);
  server.stop();
  benchmark::Shutdown();
  return ran ? 0 : 1;
}
