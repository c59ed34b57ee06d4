// The window on GTK 3 with a WebKitGTK 4.1 web view. The app's origin is one
// custom scheme answered in-process: each request goes to the asset handler
// on a worker thread and is finished back on the UI thread, with a body
// stream the worker feeds through a socket pair, so flushed answers flow and
// a long answer holds no other up.
#include "platform/window_gtk.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "http/status.h"
#include "platform/download_name.h"
#include "platform/open_in_browser.h"
#include "platform/scheme_request.h"
#include "platform/serve.h"
#include "platform/ui_queue.h"
#include "platform/window.h"

namespace velkora::platform {

namespace {

struct GtkState;

// Threads the window starts (callbacks, request workers), joined before Run returns.
class Threads {
 public:
  void Spawn(std::function<void()> f) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::list<Worker> finished;
    std::scoped_lock lock(mu_);
    // Finished workers are joined as new ones start, so a long run keeps few;
    // they are joined outside the lock (the list's end of this scope).
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    workers_.push_back({std::jthread([f = std::move(f), done, this] {
                          f();
                          {
                            std::scoped_lock l(mu_);
                            done->store(true);
                          }
                          cv_.notify_all();
                        }),
                        done});
  }
  bool AllDone() {
    std::scoped_lock lock(mu_);
    for (auto& w : workers_) {
      if (!w.done->load()) return false;
    }
    return true;
  }
  void WaitChange(std::chrono::milliseconds most) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, most);
  }
  void Notify() {
    { std::scoped_lock lock(mu_); }
    cv_.notify_all();
  }
  void JoinAll() {
    std::list<Worker> all;
    {
      std::scoped_lock lock(mu_);
      all.swap(workers_);
    }
    all.clear();
  }

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Worker> workers_;
};

class GtkView;

struct GtkState : std::enable_shared_from_this<GtkState> {
  Options options;
  detail::UIQueue queue;
  std::thread::id ui;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  std::unique_ptr<GtkView> webView;
  std::shared_ptr<Window> win;
  Threads threads;
  std::atomic<bool> closing{false};
  bool quitting = false;  // UI thread only

  std::mutex inflightMu;
  std::list<Context::Cancel> inflight;

  // Queues `call` for the UI thread and wakes the main loop. The drain is
  // always a source of the loop, dispatched by the UI thread: invoking the
  // main context directly would drain at once on whichever thread finds the
  // context free (a worker, before the loop runs or while Run winds down,
  // calling WebKit off the UI thread) or inside the UI thread's current call.
  bool post(std::function<void()> call) {
    if (!queue.Post(std::move(call))) return false;
    auto* keep = new std::shared_ptr<GtkState>(shared_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<GtkState>*>(data))->queue.Drain();
          return G_SOURCE_REMOVE;
        },
        keep, [](gpointer data) { delete static_cast<std::shared_ptr<GtkState>*>(data); });
    threads.Notify();
    return true;
  }

  void quit() {
    if (quitting) return;
    quitting = true;
    gtk_main_quit();
  }
};

// Event arguments of WebKit's policy decisions.
class PolicyArgs final : public NavigationStartingArgs, public NewWindowRequestedArgs {
 public:
  PolicyArgs(std::string uri, bool user) : uri_(std::move(uri)), user_(user) {}
  Result<std::string> Uri() const override { return uri_; }
  Result<bool> IsUserInitiated() const override { return user_; }
  Result<void> SetCancel(bool cancel) override {
    cancel_ = cancel;
    return Ok();
  }
  Result<void> SetHandled(bool handled) override {
    handled_ = handled;
    return Ok();
  }
  bool Cancelled() const { return cancel_; }

 private:
  std::string uri_;
  bool user_;
  bool cancel_ = false;
  bool handled_ = false;
};

class GtkView final : public WebView {
 public:
  Result<void> AddNavigationStarting(NavigationHandler h) override {
    nav.push_back(std::move(h));
    return Ok();
  }
  // WebKitGTK's policy signal does not tell a frame's navigation from the
  // main frame's: every navigation reaches the main-frame handlers, and the
  // page's policy (frame-src 'self' blob:) keeps frames on the app's pages.
  // Frame handlers are kept but never called.
  Result<void> AddFrameNavigationStarting(NavigationHandler h) override {
    frameNav.push_back(std::move(h));
    return Ok();
  }
  Result<void> AddNewWindowRequested(NewWindowHandler h) override {
    newWindow.push_back(std::move(h));
    return Ok();
  }
  // WebKitGTK keeps no typed form data and no passwords: there is nothing to
  // turn off.
  Result<void> SetGeneralAutofillEnabled(bool) override { return Ok(); }
  Result<void> SetPasswordAutosaveEnabled(bool) override { return Ok(); }

  std::vector<NavigationHandler> nav, frameNav;
  std::vector<NewWindowHandler> newWindow;
};

class GtkWin final : public Window {
 public:
  explicit GtkWin(std::weak_ptr<GtkState> s) : s_(std::move(s)) {}
  void Quit() override {
    onUI([](GtkState& s) { s.quit(); });
  }
  void Reload() override {
    onUI([](GtkState& s) {
      if (s.view != nullptr) webkit_web_view_load_uri(s.view, std::string(kStartAddress).c_str());
    });
  }
  void Show() override {
    onUI([](GtkState& s) {
      if (s.window != nullptr) gtk_window_present(GTK_WINDOW(s.window));
    });
  }
  void Unminimise() override {
    onUI([](GtkState& s) {
      if (s.window != nullptr) gtk_window_deiconify(GTK_WINDOW(s.window));
    });
  }
  Result<void> OpenInBrowser(std::string_view address) override {
    auto s = s_.lock();
    if (!s) return Fail(ErrNoWindow);
    std::string a(address);
    // The desktop's launcher may take its time: never on the UI thread.
    if (std::this_thread::get_id() == s->ui) {
      s->threads.Spawn([a] { (void)openInBrowser(a); });
      return Ok();
    }
    return openInBrowser(a);
  }
  Result<std::string> StartAddress() const override {
    if (!s_.lock()) return Fail(ErrNoWindow);
    return std::string(kStartAddress);
  }
  bool RunOnUIThread(std::function<void()> call) override {
    auto s = s_.lock();
    return s && s->post(std::move(call));
  }
  Result<WebView*> View() override {
    auto s = s_.lock();
    if (!s) return Fail(ErrNoWindow);
    if (std::this_thread::get_id() != s->ui) return Fail(ErrNotUIThread);
    if (!s->webView || s->view == nullptr) return Fail(ErrNoView);
    return s->webView.get();
  }
  WebKitWebView* RawView() {
    auto s = s_.lock();
    return s ? s->view : nullptr;
  }

 private:
  void onUI(std::function<void(GtkState&)> f) {
    if (auto s = s_.lock()) {
      std::weak_ptr<GtkState> w = s;
      s->post([w, f = std::move(f)] {
        if (auto s = w.lock()) f(*s);
      });
    }
  }
  std::weak_ptr<GtkState> s_;
};

// ---- The scheme's requests ----

// The body of a request as WebKit hands it, read on the worker.
class StreamReader final : public http::Reader {
 public:
  explicit StreamReader(GInputStream* stream) : stream_(stream) {}
  ~StreamReader() override {
    if (stream_ != nullptr) g_object_unref(stream_);
  }
  Result<size_t> Read(std::span<char> buf) override {
    if (stream_ == nullptr || buf.empty()) return 0;
    GError* err = nullptr;
    gssize n = g_input_stream_read(stream_, buf.data(), buf.size(), nullptr, &err);
    if (n < 0) {
      Error e(Sprintf("read the request body: %s", err != nullptr ? err->message : "failed"));
      if (err != nullptr) g_error_free(err);
      return Fail(e);
    }
    return static_cast<size_t>(n);
  }

 private:
  GInputStream* stream_;
};

// One request on the way: the WebKit request (touched on the UI thread only)
// and the cancellation of its context.
struct SchemeCall {
  std::shared_ptr<GtkState> state;
  WebKitURISchemeRequest* request = nullptr;
  std::string method;
  Context::Cancel cancel;
  std::list<Context::Cancel>::iterator inflight;
};

// A descriptor closed unless handed on.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
  int fd;
};

void finishWithError(WebKitURISchemeRequest* request, const std::string& text) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

// The answer as the worker writes it: the status and headers start the
// WebKit response on the UI thread; body bytes go into the socket whose
// other end is the response's stream.
class SchemeWriter final : public http::ResponseWriter {
 public:
  SchemeWriter(std::shared_ptr<SchemeCall> call, Context ctx)
      : call_(std::move(call)), ctx_(std::move(ctx)) {}
  ~SchemeWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  http::Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (started_) return;
    started_ = true;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      fail_ = true;
      auto call = call_;
      std::string text = Sprintf("the answer's stream: %s", std::strerror(errno));
      call->state->post([call, text] {
        finishWithError(call->request, text);
        g_object_unref(call->request);
        call->request = nullptr;
      });
      return;
    }
    fd_ = pair[1];
    auto read = std::make_shared<Fd>(pair[0]);
    auto call = call_;
    http::Headers header = header_;
    call->state->post(
        [call, read, status, header] { start(*call, read->Release(), status, header); });
  }

  Result<void> Write(std::string_view data) override {
    if (!started_) WriteHeader(200);
    if (fail_ || fd_ < 0) return Fail("the web view has gone");
    if (auto done = ctx_.Check(); !done) return done;
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_ = true;
        call_->cancel();
        return Fail(Sprintf("the web view has gone: %s", std::strerror(errno)));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  // Bytes go into the stream as they are written: there is nothing held back.
  void Flush() override {}

  // The handler has returned: a silent one answers 200 with no body.
  void Finish() {
    if (!started_) WriteHeader(200);
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_WR);
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  // On the UI thread: the response with the status, reason and headers as
  // written, over the stream's read end.
  static void start(SchemeCall& call, int readFd, int status, const http::Headers& header) {
    GInputStream* stream = g_unix_input_stream_new(readFd, TRUE);
    // When the view drops the stream (the page left mid-answer), the
    // request's context ends so the handler stops.
    auto* cancel = new Context::Cancel(call.cancel);
    g_object_weak_ref(
        G_OBJECT(stream),
        [](gpointer data, GObject*) {
          auto* c = static_cast<Context::Cancel*>(data);
          (*c)();
          delete c;
        },
        cancel);
    gint64 length = -1;
    std::string declared = header.Get("Content-Length");
    if (!declared.empty() && call.method != "HEAD" && status != 204 && status != 304) {
      char* end = nullptr;
      long long n = std::strtoll(declared.c_str(), &end, 10);
      if (end != nullptr && *end == '\0' && n >= 0) length = n;
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    std::string reason(http::StatusText(status));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                          reason.empty() ? nullptr : reason.c_str());
    std::string type = header.Get("Content-Type");
    if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : header) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    if (call.request != nullptr) {
      webkit_uri_scheme_request_finish_with_response(call.request, response);
      g_object_unref(call.request);
      call.request = nullptr;
    }
    g_object_unref(response);
  }

  std::shared_ptr<SchemeCall> call_;
  Context ctx_;
  http::Headers header_;
  bool started_ = false;
  bool fail_ = false;
  int fd_ = -1;
};

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* s = static_cast<GtkState*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto r =
      detail::SchemeRequest(method != nullptr ? method : "GET", uri != nullptr ? uri : "", ctx);
  if (!r || s->closing.load()) {
    finishWithError(request, r ? "the window is closing" : r.error().Text());
    cancel();
    return;
  }
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer into) {
          static_cast<http::Headers*>(into)->Add(name, value);
        },
        &r->header);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    r->SetBody(std::make_unique<StreamReader>(body));
  }

  auto call = std::make_shared<SchemeCall>();
  call->state = s->shared_from_this();
  call->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  call->method = r->method;
  call->cancel = cancel;
  {
    std::scoped_lock lock(s->inflightMu);
    call->inflight = s->inflight.insert(s->inflight.end(), cancel);
  }
  auto req = std::make_shared<http::Request>(std::move(*r));
  s->threads.Spawn([call, req, ctx] {
    {
      SchemeWriter w(call, ctx);
      detail::Serve(call->state->options.AssetHandler.get(), w, *req);
      w.Finish();
    }
    std::scoped_lock lock(call->state->inflightMu);
    call->state->inflight.erase(call->inflight);
  });
}

// ---- Signals ----

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  auto* s = static_cast<GtkState*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  PolicyArgs args(uri != nullptr ? uri : "", webkit_navigation_action_is_user_gesture(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (s->webView) {
      for (auto& h : s->webView->newWindow) h(args);
    }
    // The app has one window: whatever the guard said, none opens.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (s->webView) {
    for (auto& h : s->webView->nav) h(args);
  }
  if (args.Cancelled()) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// window.open comes here without a policy decision first: it is the same
// new-window request, and no view is made for it.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* s = static_cast<GtkState*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  PolicyArgs args(uri != nullptr ? uri : "", webkit_navigation_action_is_user_gesture(action));
  if (s->webView) {
    for (auto& h : s->webView->newWindow) h(args);
  }
  return nullptr;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* s = static_cast<GtkState*>(data);
  if (event != WEBKIT_LOAD_FINISHED || s->closing.load()) return;
  auto self = s->shared_from_this();
  s->threads.Spawn([self] {
    if (self->options.OnDomReady) self->options.OnDomReady(WindowContext(self->win));
  });
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  return TRUE;  // no menu
}

std::string downloadFolder(const GtkState& s) {
  if (!s.options.Linux.DownloadDir.empty()) return s.options.Linux.DownloadDir;
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
  return std::string(g_get_home_dir()) + "/Downloads";
}

gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* s = static_cast<GtkState*>(data);
  std::string dir = downloadFolder(*s);
  ::mkdir(dir.c_str(), 0700);
  std::string path = detail::FreeDownloadPath(
      dir, detail::DownloadBaseName(suggested != nullptr ? suggested : ""));
  // A file that appears there meanwhile makes the download fail, never overwritten.
  webkit_download_set_allow_overwrite(download, FALSE);
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri != nullptr) {
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } else {
    webkit_download_cancel(download);
  }
  return TRUE;
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), data);
}

void onDestroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<GtkState*>(data);
  s->window = nullptr;
  s->quit();
}

Result<void> makeProfileFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Fail(Sprintf("window: the web view's profile %s: %s", path, ec.message()));
  if (::chmod(path.c_str(), 0700) != 0) {
    return Fail(Sprintf("window: the web view's profile %s: %s", path, std::strerror(errno)));
  }
  return Ok();
}

class GtkToolkit final : public Toolkit {
 public:
  Result<void> Run(Options options) override;
};

Result<void> GtkToolkit::Run(Options options) {
  if (!options.Linux.ProgramName.empty()) g_set_prgname(options.Linux.ProgramName.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return Fail("window: no display to open the window on");

  auto s = std::make_shared<GtkState>();
  s->options = std::move(options);
  s->ui = std::this_thread::get_id();
  const Options& o = s->options;

  std::unique_ptr<instance::Listener> listener;
  if (!o.SingleInstance.UniqueID.empty()) {
    auto l =
        instance::Listener::Listen(o.SingleInstance.UniqueID, [s](const instance::Launch& launch) {
          if (s->options.SingleInstance.OnSecondLaunch) {
            s->options.SingleInstance.OnSecondLaunch(launch);
          }
        });
    if (!l) return Fail(Errorf("window: the hand-over listener: %w", l.error()));
    listener = std::move(*l);
  }

  WebKitWebsiteDataManager* data = nullptr;
  const std::string& profile = o.Windows.WebviewUserDataPath;
  if (profile.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    if (auto made = makeProfileFolder(profile); !made) return made;
    std::string dataDir = profile + "/data", cacheDir = profile + "/cache";
    for (const auto& dir : {dataDir, cacheDir}) {
      if (auto made = makeProfileFolder(dir); !made) return made;
    }
    data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                           "base-cache-directory", cacheDir.c_str(), nullptr);
  }
  s->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(s->context, scheme.c_str(), onSchemeRequest, s.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(s->context, "download-started", G_CALLBACK(onDownloadStarted), s.get());

  s->view = WEBKIT_WEB_VIEW(
      g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s->context, nullptr)));
  // Every window.open reaches the new-window check (which never opens one),
  // not only those WebKit's pop-up blocker lets through.
  WebKitSettings* settings = webkit_web_view_get_settings(s->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  GdkRGBA background{o.Background.R / 255.0, o.Background.G / 255.0, o.Background.B / 255.0,
                     o.Background.A / 255.0};
  webkit_web_view_set_background_color(s->view, &background);
  g_signal_connect(s->view, "decide-policy", G_CALLBACK(onDecidePolicy), s.get());
  g_signal_connect(s->view, "create", G_CALLBACK(onCreate), s.get());
  g_signal_connect(s->view, "load-changed", G_CALLBACK(onLoadChanged), s.get());
  if (!o.DefaultContextMenu) {
    g_signal_connect(s->view, "context-menu", G_CALLBACK(onContextMenu), s.get());
  }
  s->webView = std::make_unique<GtkView>();

  s->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(s->window);
  gtk_window_set_title(window, o.Title.c_str());
  if (o.Width > 0 && o.Height > 0) gtk_window_set_default_size(window, o.Width, o.Height);
  if (o.MinWidth > 0 || o.MinHeight > 0) {
    GdkGeometry hints{};
    hints.min_width = o.MinWidth;
    hints.min_height = o.MinHeight;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (!o.Linux.Icon.empty()) gtk_window_set_icon_from_file(window, o.Linux.Icon.c_str(), nullptr);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule =
      Sprintf("window { background-color: rgba(%d, %d, %d, %s); }", int(o.Background.R),
              int(o.Background.G), int(o.Background.B), FormatFloat(o.Background.A / 255.0));
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(s->window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(s->window), GTK_WIDGET(s->view));
  g_signal_connect(s->window, "destroy", G_CALLBACK(onDestroy), s.get());

  s->win = std::make_shared<GtkWin>(s);
  s->queue.Reopen();
  gtk_widget_show_all(s->window);
  s->threads.Spawn([s] {
    if (s->options.OnStartup) s->options.OnStartup(WindowContext(s->win));
  });
  webkit_web_view_load_uri(s->view, std::string(kStartAddress).c_str());

  gtk_main();
  if (s->options.OnClosing) s->options.OnClosing();

  // The loop has ended. Requests on the way are told to stop, and the calls
  // their workers and the callbacks still post are run until every thread
  // has finished; only then are the calls closed and the window taken down.
  s->closing = true;
  {
    std::scoped_lock lock(s->inflightMu);
    for (auto& cancel : s->inflight) cancel();
  }
  while (!s->threads.AllDone()) {
    s->queue.Drain();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    s->threads.WaitChange(std::chrono::milliseconds(20));
  }
  s->queue.Drain();
  s->queue.Close();
  s->threads.JoinAll();
  listener.reset();
  if (s->window != nullptr) {
    g_signal_handlers_disconnect_by_data(s->window, s.get());
    gtk_widget_destroy(s->window);
    s->window = nullptr;
  }
  g_signal_handlers_disconnect_by_data(s->view, s.get());
  g_signal_handlers_disconnect_by_data(s->context, s.get());
  s->webView.reset();
  g_object_unref(s->view);
  s->view = nullptr;
  g_object_unref(s->context);
  s->context = nullptr;
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return Ok();
}

}  // namespace

std::unique_ptr<Toolkit> NewGtkToolkit() {
  return std::make_unique<GtkToolkit>();
}

Result<void> Run(Options options) {
  return GtkToolkit().Run(std::move(options));
}

namespace gtk {

Result<std::string> CallAsyncJavaScript(const Context& window, std::string_view body) {
  auto w = WindowOf(window);
  if (!w) return Fail(w.error());
  auto* win = dynamic_cast<GtkWin*>(w->get());
  if (win == nullptr) return Fail("not a GTK window");
  using Answer = std::promise<Result<std::string>>;
  // The promise lives only in the queued call (and then in the script's
  // callback): a call the window drops unrun breaks it, which ends the wait.
  auto answer = std::make_shared<Answer>();
  auto got = answer->get_future();
  std::string script(body);
  bool taken = win->RunOnUIThread([win, answer = std::move(answer), script] {
    WebKitWebView* view = win->RawView();
    if (view == nullptr) {
      answer->set_value(Fail(ErrNoView));
      return;
    }
    webkit_web_view_call_async_javascript_function(
        view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* a = static_cast<std::shared_ptr<Answer>*>(data);
          GError* err = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &err);
          if (value == nullptr) {
            (*a)->set_value(Fail(Sprintf("script: %s", err != nullptr ? err->message : "failed")));
            if (err != nullptr) g_error_free(err);
          } else {
            char* json = jsc_value_to_json(value, 0);
            (*a)->set_value(std::string(json != nullptr ? json : "undefined"));
            g_free(json);
            g_object_unref(value);
          }
          delete a;
        },
        new std::shared_ptr<Answer>(answer));
  });
  if (!taken) return Fail("the window's UI thread did not take the call");
  try {
    return got.get();
  } catch (const std::future_error&) {
    return Fail("the window's UI thread did not take the call");
  }
}

Result<int> ToplevelCount(const Context& window) {
  auto w = WindowOf(window);
  if (!w) return Fail(w.error());
  // The promise lives only in the queued call, as in CallAsyncJavaScript.
  auto answer = std::make_shared<std::promise<int>>();
  auto got = answer->get_future();
  if (!(*w)->RunOnUIThread([answer = std::move(answer)] {
        GList* all = gtk_window_list_toplevels();
        int shown = 0;
        for (GList* l = all; l != nullptr; l = l->next) {
          if (gtk_widget_get_visible(GTK_WIDGET(l->data))) shown++;
        }
        answer->set_value(shown);
        g_list_free(all);
      })) {
    return Fail("the window's UI thread did not take the call");
  }
  try {
    return got.get();
  } catch (const std::future_error&) {
    return Fail("the window's UI thread did not take the call");
  }
}

}  // namespace gtk

}  // namespace velkora::platform
