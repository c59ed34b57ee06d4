/*
 * Runs the handler over small zip archives built in memory and checks status, type, policy,
 * caching and body, then tests the name and type helpers on their own. fixtureZip packs kFiles,
 * OpenZip makes the tree, and serve sends one request into a Recorder. The expected bodies are
 * taken from kFiles too, so the archive and the expectations cannot drift apart.
 */
#include "webapp/handler.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "http/request.h"
#include "webapp/zip_testing.h"
#include "webapp/zip_tree.h"

namespace velkora::webapp {
namespace {

using namespace std::string_literals;
using testing::MakeZip;
using testing::ZipEntry;

// The s suffix keeps the three NUL bytes; as a plain C string the text would end at the first of
// them. The start is the PNG signature, which sniffing needs because "assets/picture" has no
// extension.
const std::string kPNG = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s;

// The small tree every row is served from. The two entries that name places
// above the tree's root must never be served.
const std::map<std::string, std::string> kFiles = {
    {"index.html", "<!doctype html><title>fixture</title>"},
    {"assets/app.js", "console.log('app');"},
    {"assets/x.JS", "console.log('x');"},
    {"assets/picture", kPNG},
    {"docs/a.txt", "words"},
    {"../secret", "outside the tree"},
    {"/abs", "an absolute name"},
};

// The "docs/" entry puts a real folder in the archive, so the folder rows ask for something that
// exists but is not a file. `withIndex` false leaves out the page that the handler falls back to.
std::string fixtureZip(bool deflate, bool withIndex = true) {
  std::vector<ZipEntry> entries{{"docs/", "", deflate}};
  for (const auto& [name, data] : kFiles) {
    if (!withIndex && name == "index.html") continue;
    entries.push_back({name, data, deflate});
  }
  return MakeZip(entries);
}

// A system table where only the lower-case form names the type of ".JS".
std::shared_ptr<const MimeTypes> fixtureTypes() {
  // Parsing files this type under ".js" in both the exact and the lower-case table. ".JS" misses
  // the exact one and is found once lowered; ".js" itself is answered by the client's table before
  // this one is asked.
  return std::make_shared<const MimeTypes>(MimeTypes::Parse("text/x-from-system js\n"));
}

http::Recorder serve(http::Handler& h, std::string_view method, std::string_view target) {
  http::Request r;
  if (target.empty()) {
    r.method = std::string(method);  // a request whose path is empty
  } else {
    auto made = http::NewRequest(method, target);
    // A target that cannot be parsed fails the test here, but the default request is still served,
    // so the helper never reads an empty result.
    EXPECT_TRUE(made.has_value()) << target;
    if (made) r = std::move(*made);
  }
  http::Recorder w;
  h.ServeHTTP(w, r);
  return w;
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJs = "text/javascript; charset=utf-8";
constexpr std::string_view kForever = "max-age=31536000, immutable";

// One request with the answer it must get; `label` names the row in a failure message.
struct Row {
  const char* label;
  const char* method;
  const char* target;
  std::string_view type;
  bool policy;
  std::string_view cache;
  const char* file;  // the fixture file whose bytes are the body
};

// The escaped rows depend on the path being decoded before it is cleaned:
// "/assets/..%2f..%2fsecret" becomes "/assets/../../secret" and then "secret". The archive holds
// "../secret" but no "secret", so the page is served. In the same way "/%2fabs" ends as "abs",
// which does not match the entry "/abs".
const Row kRows[] = {
    {"root", "GET", "/", kHtml, true, "no-cache", "index.html"},
    {"empty path", "GET", "", kHtml, true, "no-cache", "index.html"},
    {"client route", "GET", "/quenlo/downloads", kHtml, true, "no-cache", "index.html"},
    {"asset", "GET", "/assets/app.js", kJs, false, kForever, "assets/app.js"},
    {"repeated slashes", "GET", "//assets///app.js", kJs, false, kForever, "assets/app.js"},
    {"missing asset", "GET", "/assets/missing.js", kHtml, true, "no-cache", "index.html"},
    {"dot dot stays under the root", "GET", "/../../assets/app.js", kJs, false, kForever,
     "assets/app.js"},
    {"escaped dot dot", "GET", "/%2e%2e/secret", kHtml, true, "no-cache", "index.html"},
    {"escaped slash after dot dot", "GET", "/assets/..%2f..%2fsecret", kHtml, true, "no-cache",
     "index.html"},
    {"absolute entry", "GET", "/%2fabs", kHtml, true, "no-cache", "index.html"},
    {"upper-case extension", "GET", "/assets/x.JS", "text/x-from-system", false, kForever,
     "assets/x.JS"},
    {"sniffed picture", "GET", "/assets/picture", "image/png", false, kForever, "assets/picture"},
    {"folder", "GET", "/docs", kHtml, true, "no-cache", "index.html"},
    {"folder with slash", "GET", "/docs/", kHtml, true, "no-cache", "index.html"},
    {"assets folder", "GET", "/assets", kHtml, true, "no-cache", "index.html"},
    {"file in a folder", "GET", "/docs/a.txt", "text/plain; charset=utf-8", false, "no-cache",
     "docs/a.txt"},
    {"NUL", "GET", "/assets/app.js%00.html", kHtml, true, "no-cache", "index.html"},
    {"POST", "POST", "/assets/app.js", kJs, false, kForever, "assets/app.js"},
    {"HEAD", "HEAD", "/", kHtml, true, "no-cache", "index.html"},
    {"DELETE of a route", "DELETE", "/quenlo/x", kHtml, true, "no-cache", "index.html"},
};

// The parameter says whether the entries are deflated (true) or stored (false), so both ways of
// reading an entry must give the same answers.
class HandlerTable : public ::testing::TestWithParam<bool> {};

TEST_P(HandlerTable, EveryRowGetsItsFileTypePolicyAndCaching) {
  auto tree = OpenZip(fixtureZip(GetParam()));
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  // The type table is passed in, so the expected types do not depend on the machine's own
  // mime.types.
  auto h = Handler(*tree, fixtureTypes());
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.label);
    http::Recorder w = serve(*h, row.method, row.target);
    EXPECT_EQ(w.Code(), 200);
    const http::Headers& got = w.ResultHeader();
    EXPECT_EQ(got.Get("Content-Type"), row.type);
    EXPECT_EQ(got.Get("Content-Security-Policy"), row.policy ? kPolicy : "");
    EXPECT_EQ(got.Get("Cache-Control"), row.cache);
    // at() throws when a row names a file that is not in the fixture, so a mistyped row cannot
    // pass unnoticed.
    EXPECT_EQ(w.Body(), kFiles.at(row.file));
  }
}

// Bool() runs the table once with false and once with true; the lambda turns the value into a
// readable test name.
INSTANTIATE_TEST_SUITE_P(StoredAndDeflated, HandlerTable, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "deflated" : "stored"; });

// The fallback page is looked for after the asked name fails to open, so a tree without it still
// serves the files it has.
TEST(Handler, WithoutIndexAMissingNameIsA500AndFilesStillServe) {
  auto tree = OpenZip(fixtureZip(true, false));
  ASSERT_TRUE(tree.has_value());
  auto h = Handler(*tree, fixtureTypes());
  for (const char* target : {"/", "/quenlo/downloads", "/assets/missing.js", "/docs"}) {
    SCOPED_TRACE(target);
    http::Recorder w = serve(*h, "GET", target);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.ResultHeader().Get("Content-Security-Policy"), "");
    // The body is kScreensMissing with a newline added at its end.
    EXPECT_EQ(w.Body(), "The app's screens are missing.\n");
  }
  http::Recorder w = serve(*h, "GET", "/assets/app.js");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), kFiles.at("assets/app.js"));
}

// With an empty system table, ".JS" is in neither table, so the type comes from the bytes, which
// read as plain text.
TEST(Handler, UpperCaseExtensionFallsToSniffingWhenTheSystemHasNone) {
  auto tree = OpenZip(fixtureZip(true));
  ASSERT_TRUE(tree.has_value());
  auto h = Handler(*tree, std::make_shared<const MimeTypes>());
  http::Recorder w = serve(*h, "GET", "/assets/x.JS");
  EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
}

// The policy is written out a second time on purpose of comparison: a change to kPolicy fails here
// until this text and its length are changed with it.
TEST(Handler, ThePolicyIsItsFixedText) {
  EXPECT_EQ(kPolicy,
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' "
            "'unsafe-inline'; img-src 'self' blob: data:; media-src 'self' blob: data:; font-src "
            "'self' data:; connect-src 'self'; worker-src 'self' blob:; child-src 'self' blob:; "
            "frame-src 'self' blob:; manifest-src 'self'; object-src 'none'; base-uri 'none'; "
            "form-action 'self'; frame-ancestors 'none'");
  EXPECT_EQ(kPolicy.size(), 365u);
}

TEST(CleanName, NoNameLeavesTheTree) {
  struct Case {
    std::string path;
    std::string name;
  };
  // In "a/../../x" the first ".." drops "a", the second finds nothing to drop, and "x" remains.
  // "..b" is an ordinary name, because only a part that is exactly ".." climbs.
  const Case cases[] = {
      {"", "index.html"},    {"/", "index.html"},      {"//", "index.html"}, {"/.", "index.html"},
      {"/..", "index.html"}, {"/../..", "index.html"}, {"/a/b/../c", "a/c"}, {"/a/./b", "a/b"},
      {"/../x", "x"},        {"/assets/../../x", "x"}, {"a/../../x", "x"},   {"//a//b//", "a/b"},
      {"/a/..b", "a/..b"},
  };
  for (const Case& c : cases) {
    std::string got = CleanName(c.path);
    EXPECT_EQ(got, c.name) << c.path;
    EXPECT_FALSE(got.starts_with("/")) << c.path;
    // Tested with the slash, since a name such as "..b" may rightly begin with two dots.
    EXPECT_FALSE(got.starts_with("../")) << c.path;
  }
}

// A miss is an empty text, which lets ContentType go on to the next source.
TEST(Types, TheClientTableCountsCase) {
  EXPECT_EQ(ClientType(".js"), kJs);
  EXPECT_EQ(ClientType(".JS"), "");
  EXPECT_EQ(ClientType(".Html"), "");
  EXPECT_EQ(ClientType(".webmanifest"), "application/manifest+json");
  EXPECT_EQ(ClientType(".task"), "application/octet-stream");
  EXPECT_EQ(ClientType(""), "");
}

TEST(Types, ExtensionIsThatOfTheLastPart) {
  EXPECT_EQ(Extension("assets/app.min.js"), ".js");
  // The dot belongs to the folder's name; the search from the end stops at the slash before
  // reaching it.
  EXPECT_EQ(Extension("assets.d/picture"), "");
  EXPECT_EQ(Extension("a/.hidden"), ".hidden");
  EXPECT_EQ(Extension("index"), "");
}

TEST(Types, MimeTypesAsWrittenThenLowerCaseAndTheLaterLineWins) {
  auto t = MimeTypes::Parse(
      "# comment line\n"
      "text/x-one one Two\n"
      "text/x-later one # not.an.extension\n"
      "text/x-upper TWO\n"
      "\n"
      "image/x-lonely\n");
  // The third line replaces what the second gave for "one", and its comment is cut before the
  // extensions are read.
  EXPECT_EQ(t.Lookup(".one"), "text/x-later");
  EXPECT_EQ(t.Lookup(".ONE"), "text/x-later");
  // Three spellings differ here: ".Two" and ".TWO" each have an exact entry, while ".two" has none
  // and gets the lower-case entry, last written by the "TWO" line.
  EXPECT_EQ(t.Lookup(".Two"), "text/x-one");
  EXPECT_EQ(t.Lookup(".TWO"), "text/x-upper");
  EXPECT_EQ(t.Lookup(".two"), "text/x-upper");
  EXPECT_EQ(t.Lookup(".not"), "");
  EXPECT_EQ(t.Lookup(""), "");
}

TEST(Types, TheSystemTableIsReadOnce) {
  auto a = SystemTypes();
  // Compares the pointers, so it shows that both calls share one table and not merely equal
  // contents.
  EXPECT_EQ(a, SystemTypes());
  // media-types is installed with the program's dependencies.
  EXPECT_EQ(a->Lookup(".png"), "image/png");
}

}  // namespace
}  // namespace velkora::webapp
