#include "shell/run.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <tuple>

#include "auth/marks.h"
#include "auth/tokens.h"
#include "http/client.h"
#include "http/uri.h"
#include "instance/hand_over.h"
#include "instance/lock.h"
#include "instance/log_file.h"
#include "instance/messages.h"
#include "json/json.h"
#include "keychain/backend.h"
#include "keychain/keychain.h"
#include "navigation/guard.h"
#include "outbox/outbox.h"
#include "platform/runtime.h"
#include "proxy/local.h"
#include "proxy/online.h"
#include "proxy/proxy.h"
#include "proxy/school.h"
#include "shell/signals.h"
#include "shell/updates.h"
#include "shell/wiring.h"
#include "store/secrets.h"
#include "store/store.h"
#include "update/manifest.h"
#include "webapp/builtin.h"
#include "webapp/handler.h"

namespace velkora::shell {

namespace {

// The navigation guard as the web view's events reach it.
class GuardAdapter final : public NavigationGuard {
 public:
  explicit GuardAdapter(std::shared_ptr<navigation::Guard> guard) : guard_(std::move(guard)) {}
  void Own(std::string origin) override {
    if (auto u = http::ParseURI(origin)) guard_->Own = *u;
  }
  bool Allow(std::string_view address, bool newWindow, bool userInitiated) override {
    return guard_->Allow(address, newWindow, userInitiated);
  }

 private:
  std::shared_ptr<navigation::Guard> guard_;
};

std::int64_t microseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// The name of this computer's system in the list of the user's sign-ins.
constexpr std::string_view kSystemName = "Linux";

// What one keychain call may take at most, an unlock prompt's or a Secret
// Service's that does not answer included: past it the call is owed, and the
// request or the step that made it goes on without it.
constexpr std::chrono::seconds kKeychainBound = keychain::kBound;

// With the data key held only in memory, what is kept cannot be read at the
// next start, which wipes it: writes that never reached the server are lost
// with this close, and the log says how many, as a sign-out's wipe does.
void forgottenAtClose(Wiring& w) {
  if (!w.Outbox || !w.Keys || w.Keys->Durable()) return;
  auto counts = w.Outbox->Counts(Context::Background());
  if (!counts || counts->Waiting == 0) return;
  w.Log->Warn(instance::messages::kForgottenAtClose, {{"count", counts->Waiting}});
}

}  // namespace

bool waitFor(const Context& ctx, std::chrono::milliseconds d) {
  return ctx.Sleep(d);
}

void SlotHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<http::Handler> h = slot_->load();
  if (!h) {
    w.WriteHeader(503);
    return;
  }
  h->ServeHTTP(w, r);
}

bool Tasks::Go(std::function<void()> task) {
  std::scoped_lock lock(mu_);
  if (closed_) return false;
  threads_.emplace_back([task = std::move(task)] { task(); });
  return true;
}

void Tasks::Close() {
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
  }
  Join();
}

void Tasks::Join() {
  for (;;) {
    std::list<std::jthread> taken;
    {
      std::scoped_lock lock(mu_);
      if (threads_.empty()) return;
      taken.swap(threads_);
    }
    // Joined outside the lock: a task may start another while it ends.
    for (auto& t : taken) {
      if (t.joinable()) t.join();
    }
  }
}

Wiring::Wiring() {
  std::tie(life_, endLife_) = Context::Background().WithCancel();
}

Wiring::~Wiring() {
  Stop();
}

std::function<std::string()> Wiring::MakeBase(
    std::function<std::string()> schoolOf,
    std::function<std::string(std::string_view, std::string_view)> schoolBase) {
  if (Build.Variant != "drassin") {
    std::string base = config::trimSlash(Build.API);
    return [base] { return base; };
  }
  std::string api = config::trimSlash(Build.API);
  return [api, schoolOf = std::move(schoolOf), schoolBase = std::move(schoolBase)] {
    std::string school = schoolOf ? schoolOf() : std::string();
    if (school.empty() || !schoolBase) return std::string();
    return schoolBase(api, school);
  };
}

std::function<std::string()> Wiring::MakeBase() {
  return MakeBase(
      [this]() -> std::string {
        if (!Proxy) return {};
        auto school = Proxy->SchoolOf(Context::Background());
        return school ? school->Address : std::string();
      },
      [](std::string_view api, std::string_view school) -> std::string {
        auto finder = http::ParseURI(api);
        if (!finder) return {};
        return proxy::SchoolBase(*finder, school);
      });
}

Result<void> Wiring::Wire() {
  Tokens = std::make_shared<auth::Tokens>();
  Tokens->Keys = Keys;
  Tokens->Account = "signin";
  // A file for each sign-in held here, in a folder of the data folder: it
  // records the ending of a sign-in on a disk too full for the keychain.
  Tokens->Marks =
      std::make_shared<auth::FolderMarks>((std::filesystem::path(DataDir) / "signins").string());
  // What a run whose keychain lives in memory looks at before it reads
  // nobody signed in: writes waiting and kept rows are somebody's.
  Tokens->HoldsAPersonsThings = [this]() -> Result<bool> {
    if (!Store) return Fail(Error("the store is not open"));
    return Store->HoldsAnything(Context::Background());
  };
  Tokens->Client = Client;
  Tokens->Base = [this] { return Base ? Base() : std::string(); };
  // Once the window has closed no refresh call starts; one on its way runs on
  // into Stop, which lets it end within the tokens' grace.
  Tokens->Life = life_;

  Proxy = std::make_shared<proxy::Proxy>();
  Proxy->Base = Tokens->Base;
  Proxy->Client = Client;
  Proxy->Tokens = Tokens;
  Proxy->Store = Store.get();
  Proxy->Online = Online;
  Proxy->Device = Names.Title + " on " + std::string(kSystemName);
  Proxy->App = std::make_shared<SlotHandler>(WebClient);
  Proxy->VideoDir = (std::filesystem::path(DataDir) / "videos").string();
  Proxy->Log = Log;
  // A renewal that comes back after its sign-in ended is ended on the
  // platform too. Stop stops the tokens before the proxy.
  Tokens->Orphaned = [p = Proxy.get()](const std::string& at, const auth::Held& pair) {
    p->KeepToEnd(at, pair);
  };
  // A pair the keychain never took is ended by the proxy's close.
  Tokens->Unkept = [p = Proxy.get()](const std::string& at, const auth::Held& pair) {
    p->KeepAtClose(at, pair);
  };
  if (!ProxyStartup) {
    ProxyStartup = [p = Proxy.get()](const Context& c, bool durable) { p->Startup(c, durable); };
  }
  if (!RevokePending) RevokePending = [p = Proxy.get()](const Context& c) { p->RevokePending(c); };
  if (!ProxyOnSent) {
    ProxyOnSent = [p = Proxy.get()](const outbox::Item& item, std::string_view reply) {
      p->OnSent(item, reply);
    };
  }

  Outbox = std::make_unique<outbox::Outbox>(
      *Store,
      [p = Proxy.get()](const Context& ctx, std::string_view method, std::string_view path,
                        std::string_view body) { return p->Send(ctx, method, path, body); });
  Outbox->SetRandom([gen = std::make_shared<std::mt19937_64>(std::random_device{}()),
                     mu = std::make_shared<std::mutex>()] {
    std::scoped_lock lock(*mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(*gen);
  });
  Outbox->Log = Log;
  if (ProxyOnSent) Outbox->OnSent = ProxyOnSent;
  Outbox->OnOffline = [this] { OnOffline(); };
  Proxy->Outbox = Outbox.get();

  Guard = std::make_shared<navigation::Guard>();
  Guard->Open = [this](const std::string& address) { OpenOutside(address); };
  Guard->Log = Log;

  auto local = Proxy->LocalHandler(MakeHooks());
  if (!local) return Fail(local.error());
  Proxy->Local = *local;
  return Ok();
}

proxy::Hooks Wiring::MakeHooks() {
  proxy::Hooks h;
  h.Variant = Build.Variant;
  h.Version = Build.Version;
  h.Durable = [keys = Keys] { return keys->Durable(); };
  h.OpenURL = [this](const std::string& address) { OpenOutside(address); };
  h.Ready = [this] {
    if (Update.Ready) Update.Ready();
    ReadyCalled();
  };
  if (Update.Status) h.Update = Update.Status;
  if (Update.Apply) h.Restart = [this] { return Restart(); };
  if (Build.Variant == "drassin") {
    if (auto u = http::ParseURI(Build.API.String())) h.SchoolFinder = *u;
  }
  return h;
}

void Wiring::Watch() {
  Online->Watch([this, gate = lineGate_](bool up) {
    if (auto pass = gate->Enter()) LineChanged(up);
  });
}

void Wiring::OnOffline() {
  if (Online) Online->Set(false);
}

void Wiring::LineChanged(bool up) {
  if (!up) {
    if (Client) Client->CloseIdleConnections();
    return;
  }
  if (Outbox) Outbox->Reconnected(life_);
  if (RevokePending) {
    tasks_.Go([this] { RevokePending(life_); });
  }
  if (Update.Recheck) Update.Recheck();
}

void Wiring::WindowStarted(const Context& window) {
  Context tasks = Context::Background();
  {
    std::scoped_lock lock(cancelMu_);
    auto [ctx, cancel] = window.WithCancel(life_.Token());
    tasks = ctx;
    cancelTasks_ = cancel;
  }
  window_.store(std::make_shared<const Context>(window));
  if (closeRequested_) {
    // Asked to close while the window was being made.
    if (auto w = platform::WindowOf(window)) (*w)->Quit();
    return;
  }

  // Addresses asked for before the window was up open now, in order.
  std::deque<std::string> early;
  {
    std::scoped_lock lock(opensMu_);
    early.swap(earlyOpens_);
  }
  for (const auto& address : early) OpenOutside(address);

  if (Outbox) tasks_.Go([this, tasks] { Outbox->Run(tasks); });
  if (RevokePending) tasks_.Go([this, tasks] { RevokePending(tasks); });
  if (Proxy) tasks_.Go([this, tasks] { Proxy->Probe(tasks, kProbeInterval); });
  if (Update.Run) {
    tasks_.Go([this, tasks] {
      if (Wait(tasks, kUpdateFirstWait)) Update.Run(tasks, kUpdateInterval);
    });
  }
  tasks_.Go([this, tasks] { Watchdog(tasks); });
}

void Wiring::WindowClosing() {
  // The keychain first: the window waits for its requests next, and one of
  // them may be waiting for a keychain that hangs (a fresh access token to
  // keep, a renewal's pair, a sign-in's entry).
  if (Tokens) Tokens->Cut();
  endLife_();
  if (Proxy) Proxy->EndLife();
}

void Wiring::PageReady(const Context& window) {
  noFormMemory(window, *Log, *FormMemoryOnce);
  pageGuard_.Do([&] {
    auto done = keepOnOwnPages(window, std::make_shared<GuardAdapter>(Guard), *GuardSlotOf);
    if (done) {
      Log->Info("the window keeps to the app's own pages");
    } else {
      Log->Error(instance::messages::kGuardNotSet, {{"err", done.error()}});
    }
  });
}

void Wiring::SecondLaunch(const instance::Launch&) {
  Log->Info("another launch handed over: the window brought up");
  if (auto ctx = WindowContext()) {
    if (auto w = platform::WindowOf(*ctx)) {
      (*w)->Unminimise();
      (*w)->Show();
    }
  }
}

void Wiring::OpenOutside(const std::string& address) {
  auto ctx = WindowContext();
  if (!ctx) {
    // Kept until the window is up; WindowStarted takes them after storing
    // the context, so one that raced past it is taken here.
    std::scoped_lock lock(opensMu_);
    if (!WindowContext()) {
      if (earlyOpens_.size() < kEarlyOpens) earlyOpens_.push_back(address);
      return;
    }
  }
  ctx = WindowContext();
  if (auto w = platform::WindowOf(*ctx)) {
    if (auto opened = (*w)->OpenInBrowser(address); !opened) {
      Log->Warn("could not open the address outside", {{"err", opened.error()}});
    }
  }
}

Result<void> Wiring::Restart() {
  if (!Update.Apply) return Fail("no update to restart into");
  if (auto applied = Update.Apply(); !applied) return applied;
  if (auto ctx = WindowContext()) {
    // The wait ends early with a close; the window's own context carries the
    // window to quit.
    Context window = *ctx;
    Context waiting = window.WithCancel(life_.Token()).first;
    tasks_.Go([this, window, waiting] {
      // The delay lets the restart's answer leave before the window goes.
      if (!Wait(waiting, kRestartDelay)) return;
      if (auto w = platform::WindowOf(window)) (*w)->Quit();
    });
  }
  return Ok();
}

void Wiring::ReadyCalled() {
  Context::Cancel cancel;
  {
    std::scoped_lock lock(readyMu_);
    readyPending_ = true;
    cancel = watchdogCancel_;
  }
  if (cancel) cancel();
}

void Wiring::Watchdog(const Context& ctx) {
  auto [wait, cancel] = ctx.WithCancel();
  {
    // A ready call that came before the watchdog started still counts.
    std::scoped_lock lock(readyMu_);
    if (readyPending_) return;
    watchdogCancel_ = cancel;
  }
  bool timedOut = Wait(wait, kReadyWait);
  {
    std::scoped_lock lock(readyMu_);
    watchdogCancel_ = nullptr;
    if (readyPending_) return;
  }
  cancel();
  if (!timedOut || ctx.Done()) return;
  std::string running = Update.RunningVersion ? Update.RunningVersion() : BuiltInVersion;
  if (running == BuiltInVersion) return;
  Log->Warn(instance::messages::kBackToBuiltIn);
  // The manager must hear of it before the built-in client's ready comes, or
  // that ready would promote the bundle that just failed.
  if (Update.FellBack) Update.FellBack();
  WebClient->store(BuiltIn);
  if (auto w = platform::WindowOf(ctx)) (*w)->Reload();
}

platform::Options Wiring::WindowOptions(bool dark) {
  platform::Options o;
  o.Title = Names.Title;
  o.Width = 1280;
  o.Height = 840;
  o.MinWidth = 360;
  o.MinHeight = 520;
  o.Background = dark ? platform::Colour{14, 19, 17, 255} : platform::Colour{250, 250, 247, 255};
  o.AssetHandler = Proxy;
  o.DefaultContextMenu = true;
  o.SingleInstance.UniqueID = InstallID;
  o.SingleInstance.OnSecondLaunch = [this](const instance::Launch& l) { SecondLaunch(l); };
  o.OnStartup = [this](const Context& c) { WindowStarted(c); };
  o.OnDomReady = [this](const Context& c) { PageReady(c); };
  o.OnClosing = [this] { WindowClosing(); };
  o.Linux.ProgramName = Names.CapitalisedID;
  o.Windows.WebviewUserDataPath = (std::filesystem::path(DataDir) / "webview").string();
  return o;
}

void Wiring::Stop() {
  // Shut first: a line change on its way may still start a task, which the
  // cancellation below then reaches.
  lineGate_->Close();
  endLife_();
  Context::Cancel cancel;
  {
    std::scoped_lock lock(cancelMu_);
    cancel = cancelTasks_;
  }
  if (cancel) cancel();
  // A close that did not come through the window's (a start cut short) cuts
  // the keychain here, before it waits for anything.
  if (Tokens) Tokens->Cut();
  // The proxy's requests may be waiting on a task's work (an outbox flush)
  // and the tasks call the proxy: both are cancelled above, and each is
  // joined while the other can still finish. A renewal on its way ends first,
  // within the tokens' grace (the platform may have swapped the pair already,
  // so its answer is the sign-in's only live pair): what it hands over reaches
  // a proxy and a store that still run.
  if (Tokens) Tokens->Stop();
  if (Proxy) Proxy->Stop();
  tasks_.Close();
}

void Wiring::RequestClose() {
  closeRequested_ = true;
  if (auto ctx = WindowContext()) {
    if (auto w = platform::WindowOf(*ctx)) (*w)->Quit();
  }
}

Environment Environment::System() {
  Environment e;
  e.LoadBuild = [] { return config::Load(); };
  e.PackageFamily = [] { return instance::currentPackageFamily(); };
  e.DataFolder = [](std::string_view id, std::string_view family) {
    return instance::appDataDir(id, family);
  };
  e.RuntimeReady = [](std::string_view title, logging::Logger& log) {
    return platform::webview2Ready(title, log);
  };
  e.OpenKeychain = [](std::string service) {
    return keychain::Keychain::Open(std::move(service), keychain::PlatformBackend(),
                                    kKeychainBound);
  };
  e.PrefersDark = [] { return systemPrefersDark(); };
  e.Toolkit = platform::NewGtkToolkit();
  e.Wait = waitFor;
  e.MakeUpdates = [](const UpdateSettings& s) { return UpdatesOf(NewManager(s)); };
  return e;
}

Result<void> run(Environment env) {
  // 1. The theme is asked beside the start; its answer is taken at the end.
  auto dark = std::async(std::launch::async, [ask = env.PrefersDark] { return ask && ask(); });

  // 2-3.
  auto build = env.LoadBuild();
  if (!build) {
    return Fail(
        Error::Wrapping("this build is incomplete: " + build.error().Text(), {build.error()}));
  }
  auto w = std::make_unique<Wiring>();
  // Destroyed before the wiring: a signal then reaches nothing of it.
  CloseOnSignals signals([&w](int) { w->RequestClose(); });
  if (env.Wait) w->Wait = env.Wait;
  w->Build = *build;
  w->Names = build->Names();
  std::string family = env.PackageFamily ? env.PackageFamily() : std::string();
  w->InstallID = config::installID(w->Names, family);

  // 4.
  auto folder = env.DataFolder(w->Names.ID, family);
  if (!folder) return Fail(folder.error());
  w->DataDir = folder->Dir;

  // 5. From here the lock is released whenever run returns.
  auto started =
      instance::Start(w->DataDir, [&] { return instance::handOver(w->Names.Title, w->InstallID); });
  if (!started) return Fail(started.error());
  if (!started->First) return Ok();
  instance::Lock lock = std::move(started->lock);

  // 6-7.
  w->Log = instance::openLog(w->DataDir, env.LogErrFd, DefaultClock());
  if (env.RuntimeReady && !env.RuntimeReady(w->Names.Title, *w->Log)) {
    (void)lock.Release();
    return Ok();
  }

  // 8-11.
  forgetFormMemory((std::filesystem::path(w->DataDir) / "webview").string());
  w->Keys = env.OpenKeychain(w->InstallID);
  if (folder->Fresh) {
    instance::DeleterOf<keychain::Keychain> deleter(*w->Keys);
    instance::forgetLeftoverSecrets(deleter, *w->Log);
  }
  if (!w->Keys->Durable()) w->Log->Warn(instance::messages::kNoKeychain);

  // 12. From here the store is closed before the lock is released.
  const auto opening = std::chrono::steady_clock::now();
  auto st = store::Store::Open(
      (std::filesystem::path(w->DataDir) / "velkora.db").string(),
      std::make_shared<store::SecretsOf<keychain::Keychain>>(w->Keys, keychain::ErrNotFound));
  if (!st) {
    (void)lock.Release();
    return Fail(st.error());
  }
  w->Store = std::move(*st);
  const auto storeTook = std::chrono::steady_clock::now() - opening;
  auto closeAll = [&] {
    w->Stop();
    forgottenAtClose(*w);
    (void)w->Store->Close();
    (void)lock.Release();
  };

  // 13.
  http::ClientOptions clientOptions;
  clientOptions.resolve = env.Resolve;
  w->Client = std::make_shared<const http::Client>(std::move(clientOptions));
  w->Base = w->MakeBase();
  w->Online = proxy::NewOnline();

  // 14.
  auto tree = webapp::BuiltIn();
  if (!tree) {
    closeAll();
    return Fail(tree.error());
  }
  w->BuiltIn = webapp::Handler(*tree);
  w->BuiltInVersion = update::manifestOf(**tree).Version;

  // 15-16. A build that trusts the test key would install a feed that
  // anybody can sign: it never asks the feed, and serves the built-in tree.
  if (config::UpdatesOff(w->Build)) {
    w->Log->Warn(instance::messages::kUpdatesOff);
  } else if (env.MakeUpdates) {
    w->Update = env.MakeUpdates(UpdateSettings{.Build = w->Build,
                                               .DataDir = w->DataDir,
                                               .PackageFamily = family,
                                               .Embedded = update::manifestOf(**tree),
                                               .Log = w->Log});
  }
  std::shared_ptr<const webapp::Tree> boot = w->Update.Boot ? w->Update.Boot() : nullptr;
  w->WebClient->store(boot ? webapp::Handler(boot) : w->BuiltIn);

  // 17-21.
  if (auto wired = w->Wire(); !wired) {
    closeAll();
    return wired;
  }
  const auto settling = std::chrono::steady_clock::now();
  if (w->ProxyStartup) w->ProxyStartup(Context::Background(), w->Keys->Durable());
  // How long the store took to open and the data key to settle, for tuning the start.
  w->Log->Info("the store is open and the data key settled",
               {{"store_us", microseconds(storeTook)},
                {"startup_us", microseconds(std::chrono::steady_clock::now() - settling)}});
  w->Watch();

  // 22-24.
  auto options = w->WindowOptions(dark.get());
  Result<void> ran = Ok();
  if (!w->CloseRequested()) ran = env.Toolkit->Run(std::move(options));
  if (w->CloseRequested()) w->Log->Info("closed at the system's request");

  // 25.
  closeAll();
  w->Log->Info("closed: the store is closed and the lock let go");
  return ran;
}

}  // namespace velkora::shell
