/*
 * A window without a screen, so that tests can drive an app's callbacks and read back what
 * happened. Run turns its calling thread into the UI thread and drains a queue of calls until one
 * of them sets quit; startup, page loads and page-ready callbacks run on threads of their own.
 * Window, view and threads share one State, whose record is changed under a lock that also wakes
 * WaitFor. Navigate, NavigateFrame and RequestWindow queue a call that puts an event to the
 * handlers registered through the view, and wait for the verdict. They need a running loop.
 */
#include "platform/window_headless.h"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "platform/scheme_request.h"
#include "platform/serve.h"
#include "platform/ui_queue.h"

namespace velkora::platform {

namespace {

class HeadlessView;

// Event arguments whose getters fail where the test says.
class NavArgs final : public NavigationStartingArgs {
 public:
  NavArgs(std::string uri, bool user, Headless::ArgFailures f)
      : uri_(std::move(uri)), user_(user), f_(f) {}
  Result<std::string> Uri() const override {
    if (f_.Uri) return Fail("the address getter failed");
    return uri_;
  }
  Result<bool> IsUserInitiated() const override {
    if (f_.User) return Fail("the user flag getter failed");
    return user_;
  }
  // Succeeds even when the getters are set to fail, so a handler that can't read the address can
  // still cancel. The last call wins: true from one handler and then false from the next leaves
  // the navigation allowed.
  Result<void> SetCancel(bool cancel) override {
    cancelled = cancel;
    return Ok();
  }
  bool cancelled = false;

 private:
  std::string uri_;
  bool user_;
  Headless::ArgFailures f_;
};

class WindowArgs final : public NewWindowRequestedArgs {
 public:
  WindowArgs(std::string uri, bool user, Headless::ArgFailures f)
      : uri_(std::move(uri)), user_(user), f_(f) {}
  Result<std::string> Uri() const override {
    if (f_.Uri) return Fail("the address getter failed");
    return uri_;
  }
  Result<bool> IsUserInitiated() const override {
    if (f_.User) return Fail("the user flag getter failed");
    return user_;
  }
  Result<void> SetHandled(bool h) override {
    handled = h;
    return Ok();
  }
  bool handled = false;

 private:
  std::string uri_;
  bool user_;
  Headless::ArgFailures f_;
};

}  // namespace

// Held by shared_ptr because queued calls and threads capture it and may outlive the call that
// started them.
struct Headless::State : std::enable_shared_from_this<Headless::State> {
  Failures failures;
  Options options;
  detail::UIQueue queue;
  // Guards quit and record, and pairs with cv. It isn't recursive, so code that runs under it must
  // not call changed, post or Recorded.
  std::mutex mu;
  std::condition_variable_any cv;
  bool quit = false;
  Record record;
  std::thread::id ui;
  std::unique_ptr<WebView> view;
  // The handler lists take no lock: View hands out the view on the UI thread alone, and events
  // walk the lists there too.
  std::vector<WebView::NavigationHandler> nav, frameNav;
  std::vector<WebView::NewWindowHandler> newWindow;
  std::mutex threadsMu;
  std::vector<std::jthread> threads;
  std::shared_ptr<Window> window;

  // Applies f under the lock, then wakes both the loop in Run and any WaitFor.
  void changed(const std::function<void(Record&)>& f) {
    {
      std::scoped_lock lock(mu);
      f(record);
    }
    cv.notify_all();
  }

  bool post(std::function<void()> call) {
    // The empty lock below closes a gap. Without it the loop could find the queue empty, miss a
    // notify sent just before it sleeps, and leave the call waiting.
    if (!queue.Post(std::move(call))) return false;
    { std::scoped_lock lock(mu); }
    cv.notify_all();
    return true;
  }

  // Sends no notify, as it runs as a queued call: the loop tests quit again once Drain returns.
  void stop() {
    std::scoped_lock lock(mu);
    quit = true;
  }

  // Finished threads stay in the list until Run joins them at its end.
  void spawn(std::function<void()> f) {
    std::scoped_lock lock(threadsMu);
    threads.emplace_back(std::move(f));
  }

  // Loads the start address through the handler as the view would, then
  // calls page-ready on a thread of its own.
  void load() {
    auto self = shared_from_this();
    spawn([self] {
      Headless::Response r = self->fetch("GET", "/", {}, {});
      (void)r;
      // Loads is counted on the UI thread, and PageReadies only after OnDomReady has returned. If
      // the queue refuses the call, neither count moves and no page-ready follows.
      self->post([self] {
        self->changed([](Record& rec) { rec.Loads++; });
        self->spawn([self] {
          if (self->options.OnDomReady) self->options.OnDomReady(WindowContext(self->window));
          self->changed([](Record& rec) { rec.PageReadies++; });
        });
      });
    });
  }

  Headless::Response fetch(std::string_view method, std::string_view target, std::string body,
                           const http::Headers& header) {
    Headless::Response out;
    auto r = detail::SchemeRequest(
        method,
        std::string(kStartAddress.substr(0, kStartAddress.size() - 1)) + std::string(target),
        Context::Background());
    // A request that can't be built becomes a 400 with the error as its body, and the handler
    // isn't called.
    if (!r) {
      out.Status = 400;
      out.Body = r.error().Text();
      return out;
    }
    r->header = header;
    r->SetBody(std::move(body));
    http::Recorder rec;
    detail::Serve(options.AssetHandler.get(), rec, *r);
    out.Status = rec.Code();
    out.Header = rec.ResultHeader();
    out.Body = rec.Body();
    return out;
  }

  // Runs `f` on the UI thread and waits for it.
  template <class T>
  Result<T> onUI(std::function<T()> f) {
    auto p = std::make_shared<std::promise<T>>();
    auto fut = p->get_future();
    if (!post([p, f = std::move(f)] { p->set_value(f()); })) {
      return Fail("the window's loop has ended");
    }
    try {
      return fut.get();
    } catch (const std::future_error&) {
      return Fail("the window's loop has ended");
    }
  }
};

namespace {

class HeadlessView final : public WebView {
 public:
  explicit HeadlessView(Headless::State* s) : s_(s) {}
  Result<void> AddNavigationStarting(NavigationHandler h) override {
    // A failure set by the test returns before the handler is stored, so later events don't reach
    // it.
    if (s_->failures.NavigationStarting) return Fail(*s_->failures.NavigationStarting);
    s_->nav.push_back(std::move(h));
    return Ok();
  }
  Result<void> AddFrameNavigationStarting(NavigationHandler h) override {
    if (s_->failures.FrameNavigationStarting) return Fail(*s_->failures.FrameNavigationStarting);
    s_->frameNav.push_back(std::move(h));
    return Ok();
  }
  Result<void> AddNewWindowRequested(NewWindowHandler h) override {
    if (s_->failures.NewWindowRequested) return Fail(*s_->failures.NewWindowRequested);
    s_->newWindow.push_back(std::move(h));
    return Ok();
  }
  Result<void> SetGeneralAutofillEnabled(bool enabled) override {
    if (s_->failures.GeneralAutofill) return Fail(*s_->failures.GeneralAutofill);
    s_->changed([&](Headless::Record& r) { r.AutofillEnabled = enabled; });
    return Ok();
  }
  Result<void> SetPasswordAutosaveEnabled(bool enabled) override {
    if (s_->failures.PasswordAutosave) return Fail(*s_->failures.PasswordAutosave);
    s_->changed([&](Headless::Record& r) { r.PasswordAutosaveEnabled = enabled; });
    return Ok();
  }

 private:
  // A plain pointer is enough, since the state owns the view.
  Headless::State* s_;
};

class HeadlessWindow final : public Window {
 public:
  explicit HeadlessWindow(std::weak_ptr<Headless::State> s) : s_(std::move(s)) {}
  void Quit() override {
    if (auto s = s_.lock()) {
      s->post([s] { s->stop(); });
    }
  }
  void Reload() override {
    if (auto s = s_.lock()) {
      // Reloads rises before the load starts, so a test that needs the new page must wait for
      // Loads as well.
      s->post([s] {
        s->changed([](Headless::Record& r) { r.Reloads++; });
        s->load();
      });
    }
  }
  void Show() override {
    if (auto s = s_.lock()) s->post([s] { s->changed([](Headless::Record& r) { r.Shows++; }); });
  }
  void Unminimise() override {
    if (auto s = s_.lock()) {
      s->post([s] { s->changed([](Headless::Record& r) { r.Unminimises++; }); });
    }
  }
  Result<void> OpenInBrowser(std::string_view address) override {
    auto s = s_.lock();
    if (!s) return Fail(ErrNoWindow);
    if (s->failures.OpenInBrowser) return Fail("the browser did not start");
    s->changed([&](Headless::Record& r) { r.Opened.emplace_back(address); });
    return Ok();
  }
  Result<std::string> StartAddress() const override {
    auto s = s_.lock();
    if (!s) return Fail(ErrNoWindow);
    if (s->failures.NoStartAddress) return Fail("the window has no start address");
    return std::string(kStartAddress);
  }
  bool RunOnUIThread(std::function<void()> call) override {
    auto s = s_.lock();
    if (!s || s->failures.RefuseUICalls) return false;
    if (!s->post(std::move(call))) return false;
    // Counted after the post, so the call may already have run while UICallsTaken still shows the
    // old number.
    s->changed([](Headless::Record& r) { r.UICallsTaken++; });
    return true;
  }
  Result<WebView*> View() override {
    auto s = s_.lock();
    if (!s) return Fail(ErrNoWindow);
    if (std::this_thread::get_id() != s->ui) return Fail(ErrNotUIThread);
    if (!s->view) return Fail(ErrNoView);
    return s->view.get();
  }

 private:
  // Weak because the state owns the window; a shared_ptr here would keep both alive for good.
  std::weak_ptr<Headless::State> s_;
};

}  // namespace

Headless::Headless(Failures failures) : s_(std::make_shared<State>()) {
  s_->failures = std::move(failures);
}

Headless::~Headless() = default;

Result<void> Headless::Run(Options options) {
  auto s = s_;
  {
    std::scoped_lock lock(s->mu);
    // Tested and set under one lock, so of two simultaneous Runs one fails.
    if (s->record.Running) return Fail("the window is already open");
    s->record.Running = true;
    s->quit = false;
  }
  s->options = std::move(options);
  // The thread id, window and view are set before any thread starts, so those threads can read
  // them without a lock.
  s->ui = std::this_thread::get_id();
  s->window = std::make_shared<HeadlessWindow>(s);
  if (!s->failures.NoView) s->view = std::make_unique<HeadlessView>(s.get());
  s->queue.Reopen();

  std::unique_ptr<instance::Listener> listener;
  if (!s->options.SingleInstance.UniqueID.empty()) {
    auto l = instance::Listener::Listen(
        s->options.SingleInstance.UniqueID, [s](const instance::Launch& launch) {
          if (s->options.SingleInstance.OnSecondLaunch) {
            s->options.SingleInstance.OnSecondLaunch(launch);
          }
          s->changed([&](Record& r) { r.Launches.push_back(launch.WorkingDir); });
        });
    if (!l) {
      s->queue.Close();
      std::scoped_lock lock(s->mu);
      s->record.Running = false;
      return Fail(Errorf("window: the hand-over listener: %w", l.error()));
    }
    listener = std::move(*l);
  }

  // Startup and the first load run side by side; OnDomReady may come before OnStartup has
  // returned.
  s->spawn([s] {
    if (s->options.OnStartup) s->options.OnStartup(WindowContext(s->window));
    s->changed([](Record& r) { r.Starts++; });
  });
  s->load();

  for (;;) {
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->quit || !s->queue.Empty(); });
      // Quit is tested before draining, so calls still queued at that point are not run by this
      // loop.
      if (s->quit) break;
    }
    s->queue.Drain();
  }
  if (s->options.OnClosing) s->options.OnClosing();

  s->queue.Close();
  listener.reset();
  std::vector<std::jthread> threads;
  for (;;) {
    {
      // The list is taken under the lock but joined outside it, because a thread being joined may
      // call spawn, which needs the same lock. What it adds is caught by the next pass. Run
      // therefore returns only once OnStartup and OnDomReady have returned.
      std::scoped_lock lock(s->threadsMu);
      threads.swap(s->threads);
    }
    if (threads.empty()) break;
    threads.clear();  // joins; their threads may have started more
  }
  s->view.reset();
  // Cleared so that a second Run doesn't call handlers registered during the first.
  s->nav.clear();
  s->frameNav.clear();
  s->newWindow.clear();
  // Comes last, so a test that sees Running turn false knows that the threads are joined and the
  // view is gone.
  s->changed([](Record& r) { r.Running = false; });
  return Ok();
}

Headless::Response Headless::Fetch(std::string_view method, std::string_view target,
                                   std::string body, const http::Headers& header) {
  // Runs on the caller's thread and bypasses the UI queue, but uses the handler from the options
  // given to Run.
  return s_->fetch(method, target, std::move(body), header);
}

Result<bool> Headless::Navigate(std::string address, bool user, ArgFailures failing) {
  auto s = s_;
  return s->onUI<bool>([s, address = std::move(address), user, failing] {
    NavArgs args(address, user, failing);
    // Only asks the handlers; the address isn't loaded. With no handler registered the answer is
    // false.
    for (auto& h : s->nav) h(args);
    return args.cancelled;
  });
}

Result<bool> Headless::NavigateFrame(std::string address, ArgFailures failing) {
  auto s = s_;
  return s->onUI<bool>([s, address = std::move(address), failing] {
    // A frame's navigation is never one the person started, as in the real view.
    NavArgs args(address, false, failing);
    for (auto& h : s->frameNav) h(args);
    return args.cancelled;
  });
}

Result<bool> Headless::RequestWindow(std::string address, bool user, ArgFailures failing) {
  auto s = s_;
  return s->onUI<bool>([s, address = std::move(address), user, failing] {
    WindowArgs args(address, user, failing);
    for (auto& h : s->newWindow) h(args);
    return args.handled;
  });
}

void Headless::Close() {
  auto s = s_;
  s->post([s] { s->stop(); });
}

Headless::Record Headless::Recorded() {
  std::scoped_lock lock(s_->mu);
  return s_->record;
}

bool Headless::WaitFor(const std::function<bool(const Record&)>& done) {
  std::unique_lock lock(s_->mu);
  // Gives up after a minute and returns what done says then. The predicate runs under the lock, so
  // it should look only at the record it is given.
  return s_->cv.wait_for(lock, std::chrono::minutes(1), [&] { return done(s_->record); });
}

}  // namespace velkora::platform
