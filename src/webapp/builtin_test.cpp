/*
 * Compares the linked-in client with the files under VELKORA_DIST: first the bytes of each regular
 * file read through the tree, then the handler's answers over that tree, then the markup of the
 * page on disk. The expected bytes come from readDist, and get runs one request into a Recorder
 * that the test then inspects.
 */
#include "webapp/builtin.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "http/request.h"
#include "webapp/handler.h"

namespace velkora::webapp {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty string and no
// error of its own.
std::string readDist(const std::string& name) {
  std::ifstream f(fs::path(VELKORA_DIST) / name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

http::Recorder get(http::Handler& h, std::string_view target) {
  auto r = http::NewRequest("GET", target);
  EXPECT_TRUE(r.has_value());
  http::Recorder w;
  h.ServeHTTP(w, *r);
  return w;
}

// The program carries frontend/dist as it stands in the source tree.
TEST(BuiltIn, HoldsEveryFileOfTheClientAsItIs) {
  auto tree = BuiltIn();
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(VELKORA_DIST)) {
    if (!e.is_regular_file()) continue;
    // The tree's names are relative and use "/", so the path on disk is brought to the same form
    // before the lookup.
    std::string name = fs::relative(e.path(), VELKORA_DIST).generic_string();
    auto got = (*tree)->ReadFile(name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, readDist(name)) << name;
    ++files;
  }
  // Without a lower bound, an empty dist folder would let the loop check nothing and the test
  // pass.
  EXPECT_GE(files, 4);
}

// One request target and the answer it must get. `file` is the dist file whose bytes the body must
// equal; for a path that names no file, that is index.html.
struct Row {
  const char* target;
  const char* type;
  bool policy;
  const char* cache;
  const char* file;
};

TEST(BuiltIn, ServesTheStandInThroughTheHandler) {
  auto tree = BuiltIn();
  ASSERT_TRUE(tree.has_value());
  auto h = Handler(*tree);
  const Row rows[] = {
      {"/", "text/html; charset=utf-8", true, "no-cache", "index.html"},
      {"/quenlo/downloads", "text/html; charset=utf-8", true, "no-cache", "index.html"},
      {"/assets/app.js", "text/javascript; charset=utf-8", false, "max-age=31536000, immutable",
       "assets/app.js"},
      {"/assets/app.css", "text/css; charset=utf-8", false, "max-age=31536000, immutable",
       "assets/app.css"},
      {"/assets/missing.js", "text/html; charset=utf-8", true, "no-cache", "index.html"},
      {"/assets/..%2f..%2fCMakeLists.txt", "text/html; charset=utf-8", true, "no-cache",
       "index.html"},
      {"/desktop-manifest.json", "application/json", false, "no-cache", "desktop-manifest.json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    http::Recorder w = get(*h, row.target);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), row.type);
    // An empty text stands for an answer without the policy header.
    EXPECT_EQ(w.ResultHeader().Get("Content-Security-Policy"), row.policy ? kPolicy : "");
    EXPECT_EQ(w.ResultHeader().Get("Cache-Control"), row.cache);
    EXPECT_EQ(w.Body(), readDist(row.file));
  }
}

// The stand-in's page runs under the policy: it has no inline script.
TEST(BuiltIn, ThePageHasNoInlineScript) {
  std::string page = readDist("index.html");
  std::size_t at = 0;
  int scripts = 0;
  while ((at = page.find("<script", at)) != std::string::npos) {
    std::size_t close = page.find('>', at);
    ASSERT_NE(close, std::string::npos);
    EXPECT_NE(page.substr(at, close - at).find("src="), std::string::npos);
    // `close` is the index of ">", so the nine characters after it must be the closing tag, which
    // leaves no room for code between the tags.
    EXPECT_EQ(page.compare(close + 1, 9, "</script>"), 0);
    // Moves past this "<script", or find would return the same tag for ever.
    at = close;
    ++scripts;
  }
  EXPECT_EQ(scripts, 1);
  for (const char* handler : {"onclick", "onload", "javascript:"})
    EXPECT_EQ(page.find(handler), std::string::npos) << handler;
}

}  // namespace
}  // namespace velkora::webapp
