#include "http/mux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/handler.h"
#include "http/request.h"

namespace velkora::http {
namespace {

// Each handler answers with its own name and the wildcard values it got, so a
// case shows which pattern won and what it took.
Mux routes() {
  Mux m;
  auto route = [&m](std::string pattern, std::vector<std::string> wild) {
    m.HandleFunc(pattern, [pattern, wild](ResponseWriter& w, Request& r) {
      std::string out = pattern;
      for (const auto& name : wild) out += " " + name + "=" + r.PathValue(name);
      (void)w.Write(out);
    });
  };
  route("GET /_desktop/status", {});
  route("POST /_desktop/sync", {});
  route("GET /_desktop/downloads", {});
  route("POST /_desktop/downloads/{kind}/{id}", {"kind", "id"});
  route("DELETE /_desktop/downloads/{key}", {"key"});
  route("GET /_desktop/media/", {});
  route("GET /_desktop/theory/{id}", {"id"});
  route("GET /_desktop/theory/latest", {});
  route("GET /_desktop/video/{id}/{file...}", {"id", "file"});
  route("GET /_desktop/videos/{id}/size", {"id"});
  route("POST /_desktop/videos/{id}", {"id"});
  route("DELETE /_desktop/videos/{id}", {"id"});
  route("HEAD /_desktop/videos/{id}", {"id"});
  route("/_desktop/any", {});
  route("PUT /_desktop/any", {});
  route("/files/{rest...}", {"rest"});
  route("GET /app/", {});
  return m;
}

TEST(Mux, Routes) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;   // the winning handler's output, or the error text
    std::string allow;  // the Allow header of a 405
  };
  const std::vector<Case> cases = {
      {"GET", "/_desktop/status", 200, "GET /_desktop/status", ""},
      {"HEAD", "/_desktop/status", 200, "GET /_desktop/status", ""},
      {"POST", "/_desktop/status", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/_desktop/sync", 405, "Method Not Allowed\n", "POST"},
      {"POST", "/_desktop/downloads/pack/12", 200,
       "POST /_desktop/downloads/{kind}/{id} kind=pack id=12", ""},
      // An escaped colon is one segment and reaches the handler decoded.
      {"DELETE", "/_desktop/downloads/theory%3A12", 200,
       "DELETE /_desktop/downloads/{key} key=theory:12", ""},
      // An escaped slash stays inside its segment.
      {"DELETE", "/_desktop/downloads/a%2Fb", 200, "DELETE /_desktop/downloads/{key} key=a/b", ""},
      {"DELETE", "/_desktop/downloads", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/_desktop/downloads/", 404, "404 page not found\n", ""},
      {"GET", "/_desktop/downloads/pack/12/x", 404, "404 page not found\n", ""},
      // Subtree: everything below the slash, the slash itself included.
      {"GET", "/_desktop/media/", 200, "GET /_desktop/media/", ""},
      {"GET", "/_desktop/media/ab12/c", 200, "GET /_desktop/media/", ""},
      // The subtree root without its slash is another path.
      {"GET", "/_desktop/media", 404, "404 page not found\n", ""},
      // A literal segment beats a wildcard in the same place.
      {"GET", "/_desktop/theory/latest", 200, "GET /_desktop/theory/latest", ""},
      {"GET", "/_desktop/theory/7", 200, "GET /_desktop/theory/{id} id=7", ""},
      {"GET", "/_desktop/theory/%E2%82%AC", 200, "GET /_desktop/theory/{id} id=\u20ac", ""},
      // The rest wildcard takes slashes and decodes escapes.
      {"GET", "/_desktop/video/5/captions/en.vtt", 200,
       "GET /_desktop/video/{id}/{file...} id=5 file=captions/en.vtt", ""},
      {"GET", "/_desktop/video/5/a%20b.ts", 200,
       "GET /_desktop/video/{id}/{file...} id=5 file=a b.ts", ""},
      {"GET", "/_desktop/video/5/", 200, "GET /_desktop/video/{id}/{file...} id=5 file=", ""},
      {"GET", "/_desktop/videos/9/size", 200, "GET /_desktop/videos/{id}/size id=9", ""},
      {"PUT", "/_desktop/videos/9", 405, "Method Not Allowed\n", "DELETE, HEAD, POST"},
      // A HEAD pattern wins over the GET-answers-HEAD rule only where it exists.
      {"HEAD", "/_desktop/videos/9", 200, "HEAD /_desktop/videos/{id} id=9", ""},
      {"HEAD", "/_desktop/videos/9/size", 200, "GET /_desktop/videos/{id}/size id=9", ""},
      // A method beats no method; no method answers every other one.
      {"PUT", "/_desktop/any", 200, "PUT /_desktop/any", ""},
      {"PATCH", "/_desktop/any", 200, "/_desktop/any", ""},
      {"DELETE", "/files/a/b", 200, "/files/{rest...} rest=a/b", ""},
      {"GET", "/app/any/where", 200, "GET /app/", ""},
      {"POST", "/app/any/where", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/app", 404, "404 page not found\n", ""},
      // Paths that are not in clean form match nothing.
      {"GET", "/_desktop/video/5/../../x", 404, "404 page not found\n", ""},
      {"GET", "/_desktop/video/5/%2e%2e/x", 404, "404 page not found\n", ""},
      // Nor do dot segments hidden behind an escaped slash.
      {"GET", "/_desktop/video/5/%2E%2E%2Fsecret", 404, "404 page not found\n", ""},
      {"DELETE", "/files/a/..%2F..%2Fb", 404, "404 page not found\n", ""},
      {"DELETE", "/_desktop/downloads/x%2F.", 404, "404 page not found\n", ""},
      {"GET", "/_desktop//status", 404, "404 page not found\n", ""},
  };
  Mux m = routes();
  ASSERT_FALSE(m.Err().has_value()) << m.Err()->Text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto req = NewRequest(c.method, c.target);
    ASSERT_TRUE(req.has_value()) << req.error().Text();
    Recorder rec;
    m.ServeHTTP(rec, *req);
    EXPECT_EQ(rec.Code(), c.status);
    EXPECT_EQ(rec.Body(), c.body);
    EXPECT_EQ(rec.ResultHeader().Get("Allow"), c.allow);
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Mux, WithoutACatchAllAnUnknownPathIsNotFound) {
  Mux m;
  m.HandleFunc("GET /_desktop/status", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  auto req = NewRequest("GET", "/_desktop/e2e/result");
  ASSERT_TRUE(req.has_value());
  Recorder rec;
  m.ServeHTTP(rec, *req);
  EXPECT_EQ(rec.Code(), 404);
  EXPECT_EQ(rec.Body(), "404 page not found\n");
}

TEST(Mux, RefusesBadAndConflictingPatterns) {
  struct Case {
    std::string first, second;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"GET /a/{x}", "GET /a/{y}", true},      // the same requests
      {"GET /a/{x}/b", "GET /a/c/{y}", true},  // each more specific in one place
      {"/a/{x}", "GET /a/{y}/", false},        // different lengths
      {"GET /a/", "GET /a/{rest...}", true},   // the same subtree
      {"GET /a/{x}", "POST /a/{x}", false},    // different methods
      {"GET /a/{x}", "/a/b", true},            // method against literal
      {"GET /a/b", "GET /a/{x}", false},       // literal over wildcard
      {"GET /a", "GET /a/", false},            // disjoint
      {"GET /ok", "GET /a/{x...}/b", true},    // rest wildcard not last
      {"GET /ok", "GET a", true},              // no leading slash
      {"GET /ok", "GET /a/{x}{y}", true},      // wildcard not a whole segment
      {"GET /ok", "GET /a/{x}/{x}", true},     // one name twice
      {"GET /ok", "GET /a//b", true},          // empty segment
      {"GET /ok", "G(T /a", true},             // bad method
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " | " + c.second);
    Mux m;
    m.HandleFunc(c.first, [](ResponseWriter&, Request&) {});
    ASSERT_FALSE(m.Err().has_value());
    m.HandleFunc(c.second, [](ResponseWriter&, Request&) {});
    EXPECT_EQ(m.Err().has_value(), c.refused);
  }
}

}  // namespace
}  // namespace velkora::http
