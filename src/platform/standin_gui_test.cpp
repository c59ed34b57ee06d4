// The built-in stand-in web client in a real web view: its page runs under the
// security policy, and its calls of the desktop's local routes reach a
// recording fake of them. Runs on an X server of its own (xvfb-run).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/handler.h"
#include "http/request.h"
#include "webapp/builtin.h"
#include "webapp/handler.h"

namespace velkora {
namespace {

// One local-route request as the page sent it, noted before the route answers, so it is there to
// check even when the answer is a failure.
struct Call {
  std::string method;
  std::string path;
  std::string contentType;
};

// Answers every request of the page: the local routes from `desktop`, the
// rest from the built-in tree.
class Page {
 public:
  using Route = std::function<void(http::ResponseWriter&, http::Request&)>;

  explicit Page(Route desktop) : desktop_(std::move(desktop)) {
    auto tree = webapp::BuiltIn();
    EXPECT_TRUE(tree.has_value());
    app_ = webapp::Handler(*tree);
    // An ephemeral context keeps nothing on disk, so no run sees the storage or cache of an
    // earlier one.
    context_ = webkit_web_context_new_ephemeral();
    // The context keeps a bare `this`, so the Page must stay where it was built for as long as the
    // view can still ask for something.
    webkit_web_context_register_uri_scheme(context_, "velkora", &Page::onRequest, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(sm, "velkora");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "velkora");
    // The web context can be given only at construction, hence the property here. The new view's
    // reference is floating and the window's container takes it, which is why the destructor does
    // not unref the view.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_widget_show_all(window_);
  }
  ~Page() {
    // The window goes first and takes the view with it; the context the view was built on is let
    // go after that.
    gtk_widget_destroy(window_);
    g_object_unref(context_);
  }

  void Load(const char* uri) { webkit_web_view_load_uri(view_, uri); }

  // The text of an element once `done` accepts it; "" when the page never
  // gets there (the loop gives up after a generous while).
  std::string TextOnceSet(const std::string& id, std::function<bool(const std::string&)> done) {
    // A missing element reads as "" instead of throwing, so polling may begin before the page has
    // loaded. `id` is pasted between single quotes and must not contain one.
    std::string script = "(document.getElementById('" + id + "') || {}).textContent || ''";
    // 2000 tries with 10 ms between them wait at least 20 seconds. The page moves on because
    // evaluate runs the main loop, which also answers its requests; the sleep only spaces the
    // tries.
    for (int i = 0; i < 2000; ++i) {
      std::string text = evaluate(script);
      if (done(text)) return text;
      g_usleep(10000);
    }
    return "";
  }

  const std::vector<Call>& Calls() const { return calls_; }

 private:
  std::string evaluate(const std::string& script) {
    struct Wait {
      bool done = false;
      std::string value;
    } wait;
    // Makes an asynchronous call blocking: the callback writes into `wait` on this stack frame, so
    // the function must not return before `done` is set.
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          JSCValue* v =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
          // A script that fails gives null. The text then stays "", but `done` is still set, or
          // the loop below would never end.
          if (v != nullptr) {
            gchar* s = jsc_value_to_string(v);
            w->value = s ? s : "";
            g_free(s);
            g_object_unref(v);
          }
          w->done = true;
        },
        &wait);
    while (!wait.done) g_main_context_iteration(nullptr, TRUE);
    return wait.value;
  }

  static void onRequest(WebKitURISchemeRequest* req, gpointer data) {
    static_cast<Page*>(data)->answer(req);
  }

  void answer(WebKitURISchemeRequest* req) {
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(req), G_URI_FLAGS_ENCODED, nullptr);
    std::string target = uri ? g_uri_get_path(uri) : "/";
    if (uri && g_uri_get_query(uri)) target += std::string("?") + g_uri_get_query(uri);
    if (uri) g_uri_unref(uri);
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    auto made = http::NewRequest(method ? method : "GET", target);
    ASSERT_TRUE(made.has_value()) << target;
    http::Request& r = *made;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
      soup_message_headers_foreach(
          h,
          [](const char* name, const char* value, gpointer into) {
            static_cast<http::Headers*>(into)->Add(name, value);
          },
          &r.header);
    }
    // The whole answer is collected before WebKit gets any of it, so the length given below is
    // exact. Handlers run right here on the main loop's thread, which is why `calls_` needs no
    // lock.
    http::Recorder w;
    if (r.path.starts_with("/_desktop/")) {
      // Only local routes are noted; the page's own files never show up in Calls().
      calls_.push_back({r.method, r.path, r.header.Get("Content-Type")});
      desktop_(w, r);
    } else {
      app_->ServeHTTP(w, r);
    }
    // g_bytes_new copies the body, since WebKit may still read the stream after this function has
    // returned and `w` is gone.
    GBytes* bytes = g_bytes_new(w.Body().data(), w.Body().size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(w.Body().size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(w.Code()), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : w.ResultHeader())
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    std::string type = w.ResultHeader().Get("Content-Type");
    if (!type.empty()) webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    // The response takes ownership of `headers`, so they are not freed here, unlike the three
    // references released below.
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  Route desktop_;
  std::shared_ptr<http::Handler> app_;
  std::vector<Call> calls_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

void writeJSON(http::ResponseWriter& w, int status, std::string_view body,
               std::string_view type = "application/json") {
  w.Header().Set("Content-Type", type);
  w.WriteHeader(status);
  (void)w.Write(body);
}

class StandIn : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so no Page is built without a display.
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display: run under xvfb-run";
  }
};

TEST_F(StandIn, ShowsTheStatusAndSaysItStartedOnce) {
  Page page([](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET" && r.path == "/_desktop/status") {
      writeJSON(w, 200,
                R"({"variant":"quenlo","version":"0.1.0-test","online":true,"waiting":0,)"
                R"("refused":0,"signed_in":false,"durable":false,)"
                R"("update":{"bundle":"2026.11.21.1800","shell":"0.1.0-test"},)"
                R"("data_reset":false,"school":null})");
    } else if (r.method == "POST" && r.path == "/_desktop/ready") {
      w.WriteHeader(204);
    } else {
      writeJSON(w, 404, R"({"detail":"no such route"})", "application/problem+json");
    }
  });
  page.Load("velkora://app/");
  // The page's elements hold "…" until they are filled, so both that and "" mean to keep waiting.
  auto set = [](const std::string& s) { return !s.empty() && s != "…"; };
  EXPECT_EQ(page.TextOnceSet("status-version", set), "0.1.0-test");
  // Once this shows, the ready call has been answered and therefore noted, so the counts below do
  // not race with it.
  EXPECT_EQ(page.TextOnceSet("ready-status", set), "204");
  EXPECT_EQ(page.TextOnceSet("status-variant", set), "quenlo");
  EXPECT_EQ(page.TextOnceSet("status-online", set), "yes");
  EXPECT_EQ(page.TextOnceSet("status-durable", set), "no");
  EXPECT_EQ(page.TextOnceSet("status-bundle", set), "2026.11.21.1800");
  EXPECT_EQ(page.TextOnceSet("route", set), "/");

  int status = 0, ready = 0;
  for (const Call& c : page.Calls()) {
    EXPECT_EQ(c.contentType, "application/json") << c.method << " " << c.path;
    if (c.method == "GET" && c.path == "/_desktop/status") ++status;
    if (c.method == "POST" && c.path == "/_desktop/ready") ++ready;
  }
  // The status may be asked for more than once, but the start must be reported exactly once.
  EXPECT_GE(status, 1);
  EXPECT_EQ(ready, 1);
}

TEST_F(StandIn, AFailureShowsTheProblemsDetail) {
  Page page([](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/_desktop/status") {
      writeJSON(w, 503, R"({"status":503,"detail":"The platform cannot be reached."})",
                "application/problem+json");
    } else {
      w.WriteHeader(204);
    }
  });
  // Starts away from "/", so the built-in handler has to serve the page at a deeper path and the
  // route shown has to follow the address.
  page.Load("velkora://app/quenlo/downloads");
  auto set = [](const std::string& s) { return !s.empty() && s != "…"; };
  // The failed status must not keep the page from reporting that it is ready.
  EXPECT_EQ(page.TextOnceSet("ready-status", set), "204");
  EXPECT_EQ(page.TextOnceSet("route", set), "/quenlo/downloads");
  EXPECT_EQ(page.TextOnceSet("problem", set), "The platform cannot be reached.");
}

TEST_F(StandIn, AFailureWithoutAProblemDocumentShowsTheStatus) {
  Page page([](http::ResponseWriter& w, http::Request&) {
    // Every local route fails here, the ready call included, and the plain text offers no detail
    // to show. The message is therefore made from the number, and "boom" does not appear.
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(500);
    (void)w.Write("boom");
  });
  page.Load("velkora://app/");
  auto set = [](const std::string& s) { return !s.empty() && s != "…"; };
  EXPECT_EQ(page.TextOnceSet("ready-status", set), "failed");
  EXPECT_EQ(page.TextOnceSet("problem", set), "The app answered 500");
  // Accepting anything reads the element once without waiting. The untouched "…" is the expected
  // text here, and `set` would refuse it until the tries ran out.
  EXPECT_EQ(page.TextOnceSet("status-version", [](const std::string&) { return true; }), "…");
}

}  // namespace
}  // namespace velkora
