// The yardstick of the start-up benchmark: a bare GTK window whose WebKitGTK
// view loads the built-in web client through the least a custom scheme needs
// (each request answered on the UI thread from the built-in tree). It writes
// "page-ready" to the error stream when the first page has finished loading,
// and then stays open until it is ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>

#include "http/handler.h"
#include "http/request.h"
#include "webapp/builtin.h"
#include "webapp/handler.h"

namespace {

using namespace velkora;

std::shared_ptr<http::Handler> app;
bool ready = false;

void answer(WebKitURISchemeRequest* req, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  std::string target = webkit_uri_scheme_request_get_path(req);
  http::Recorder w;
  if (target.starts_with("/_desktop/")) {
    // The desktop's own routes are not the yardstick's business.
    w.WriteHeader(204);
  } else if (auto r = http::NewRequest(method ? method : "GET", target)) {
    app->ServeHTTP(w, *r);
  } else {
    w.WriteHeader(400);
  }
  GBytes* bytes = g_bytes_new(w.Body().data(), w.Body().size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(w.Body().size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(w.Code()), nullptr);
  std::string type = w.ResultHeader().Get("Content-Type");
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || ready) return;
  ready = true;
  std::fputs("page-ready\n", stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  auto tree = webapp::BuiltIn();
  if (!tree) {
    std::fprintf(stderr, "bare window: %s\n", tree.error().Text().c_str());
    return 1;
  }
  app = webapp::Handler(*tree);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "velkora", answer, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "velkora");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velkora");

  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(loadChanged), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "velkora://app/");
  gtk_main();
  // Its window is gone; what follows is the libraries' own teardown.
  std::fputs("window-closed\n", stderr);
  std::fflush(stderr);
  return 0;
}
