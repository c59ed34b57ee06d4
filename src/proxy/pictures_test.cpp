// Kept pictures: readings given local addresses, pictures fetched once from
// their own host, kept and served from the store afterwards.
#include "json/json.h"
#include "json/raw.h"
#include "proxy/downloads.h"
#include "proxy/downloads_testing.h"

namespace velkora::proxy {
namespace testing {
namespace {

// Two servers stand behind these tests: the platform, which answers readings, and a separate file
// host for the pictures, so requests to either can be counted apart. Each test starts signed in; a
// test about nobody clears the tokens itself.
class PicturesTest : public ProxyTest {
 protected:
  testsupport::FileHost host;

  void SetUp() override {
    ProxyTest::SetUp();
    signIn();
  }

  // Keeps where a picture comes from, as a passing reading does; its identifier.
  std::string origin(std::string name, std::string address) {
    // The identifier is worked out from name and address together, so one name at two addresses
    // gives two entries.
    const std::string id = mediaID(name, address);
    // The body is the bare address as text/plain, the form the first test finds after a real
    // reading; a picture request can then be tested without one.
    store::Cached c{.Status = 0,
                    .ContentType = "text/plain",
                    .ETag = "",
                    .Body = store::Bytes(address.begin(), address.end()),
                    .At = 0};
    // EXPECT and not ASSERT: a fatal assertion returns void and would not compile in a method that
    // returns a string.
    EXPECT_TRUE(db->PutCache(Context::Background(), "mediaurl:" + id, c));
    return id;
  }

  http::Recorder media(const std::string& id) { return serve("GET", "/_desktop/media/" + id); }

  // Puts the picture handler behind the proxy's local paths. Tests that ask for a picture call
  // this first; the first test does without, as it looks at addresses alone.
  void SetUpLocal() {
    proxy.Local = http::MakeHandler(
        [this](http::ResponseWriter& w, http::Request& r) { servePicture(w, r); });
  }
  void servePicture(http::ResponseWriter& w, http::Request& r);
};

void PicturesTest::servePicture(http::ResponseWriter& w, http::Request& r) {
  DownloadsPeer::serveMedia(proxy, w, r);
}

// Both readings name their picture "fig1" but at different addresses, so an identifier made from
// the name alone would let one picture stand in for the other.
TEST_F(PicturesTest, AReadingsPicturesGetLocalAddressesAndTheirOriginsAreKept) {
  const std::string a1 = host.Base() + "/one/fig1.png";
  const std::string a2 = host.Base() + "/two/fig1.png";
  platform.Script("GET", "/api/v1/readings/41", [&](const testsupport::Call&) {
    // The 30 digits of "n" fit neither a 64-bit integer nor a double; rewriting the reading must
    // carry them through digit for digit.
    return testsupport::Reply::JSON(
        200, R"({"title":"A","n":123456789012345678901234567890,"images":{"fig1":")" + a1 + "\"}}");
  });
  platform.Script("GET", "/api/v1/readings/42", [&](const testsupport::Call&) {
    return testsupport::Reply::JSON(200, R"({"images":{"fig1":")" + a2 + "\"}}");
  });
  auto one = serve("GET", "/api/v1/readings/41");
  auto two = serve("GET", "/api/v1/readings/42");
  const std::string id1 = mediaID("fig1", a1), id2 = mediaID("fig1", a2);
  EXPECT_NE(id1, id2);
  EXPECT_EQ(id1.size(), 24u);
  // The members come back in key order (images, n, title) although the platform sent title first:
  // the reading is written anew, not patched in place.
  EXPECT_EQ(one.Body(), R"({"images":{"fig1":"/_desktop/media/)" + id1 +
                            R"("},"n":123456789012345678901234567890,"title":"A"})");
  // What is kept is the rewritten reading, so a page read offline also names local addresses.
  auto kept1 = kept("/api/v1/readings/41");
  ASSERT_TRUE(kept1);
  EXPECT_EQ(text(kept1->Body), one.Body());
  // This entry is the way back from identifier to address; without it a later picture request
  // would not know where to fetch.
  auto url = kept("mediaurl:" + id1);
  ASSERT_TRUE(url);
  EXPECT_EQ(text(url->Body), a1);
  EXPECT_EQ(url->ContentType, "text/plain");
  EXPECT_NE(two.Body().find(id2), std::string::npos);
}

TEST_F(PicturesTest, APictureIsFetchedOnceKeptAndServedOffline) {
  SetUpLocal();
  host.Put("/p.png", "image/png", "PNGDATA");
  const std::string id = origin("p", host.Base() + "/p.png");
  auto first = media(id);
  EXPECT_EQ(first.Code(), 200);
  EXPECT_EQ(first.Body(), "PNGDATA");
  EXPECT_EQ(first.ResultHeader().Get("Content-Type"), "image/png");
  // The bytes come from a third party, so the answer is fenced in: no-store keeps them out of the
  // browser's cache, nosniff holds it to the declared type, and the policy lets no script run.
  EXPECT_EQ(first.ResultHeader().Get("Cache-Control"), "no-store");
  EXPECT_EQ(first.ResultHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(first.ResultHeader().Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  // The person's sign-in belongs to the platform and must not travel to a picture's host.
  EXPECT_TRUE(host.Calls()[0].header.Get("Authorization").empty());
  // With the line down the second answer can come from the store alone; the count of one below
  // confirms it.
  online->Set(false);
  auto second = media(id);
  EXPECT_EQ(second.Code(), 200);
  EXPECT_EQ(second.Body(), "PNGDATA");
  EXPECT_EQ(host.Calls().size(), 1u);
}

// A reading read with nobody signed in, and its pictures, are nobody's; a
// person's picture is not shown to nobody, and nobody's is shown to a person.
TEST_F(PicturesTest, WhatNobodyReadsIsNobodysAndAPersonsPictureIsNotShownToNobody) {
  SetUpLocal();
  host.Put("/open.png", "image/png", "OPEN");
  host.Put("/ada.png", "image/png", "ADA");
  const std::string open = host.Base() + "/open.png";
  platform.Script(
      "GET", "/api/v1/readings/43",
      [&](const testsupport::Call&) {
        return testsupport::Reply::JSON(200, R"({"images":{"fig":")" + open + "\"}}");
      },
      true);
  // A person's picture, kept while the person was signed in.
  const std::string ada = origin("ada", host.Base() + "/ada.png");
  EXPECT_EQ(media(ada).Body(), "ADA");
  ASSERT_TRUE(kept("media:" + ada));
  EXPECT_FALSE(kept("media:" + ada)->Nobodys);

  // From here on requests come from nobody, while the entries of the person stay in the store.
  ASSERT_TRUE(tokens->Clear());
  EXPECT_EQ(serve("GET", "/api/v1/readings/43").Code(), 200);
  const std::string id = mediaID("fig", open);
  // The reading and its picture's origin must both carry the mark: the origin decides later
  // whether nobody may ask for the picture.
  for (const std::string& key : {std::string("/api/v1/readings/43"), "mediaurl:" + id}) {
    auto k = kept(key);
    ASSERT_TRUE(k) << key;
    EXPECT_TRUE(k->Nobodys) << key;
  }
  auto fetched = media(id);
  EXPECT_EQ(fetched.Code(), 200);
  EXPECT_EQ(fetched.Body(), "OPEN");
  ASSERT_TRUE(kept("media:" + id));
  EXPECT_TRUE(kept("media:" + id)->Nobodys);
  // The line is up and both of the person's entries are still there, yet the answer is the same as
  // for a picture never kept, so it does not give away that one exists.
  auto hidden = media(ada);
  EXPECT_EQ(hidden.Code(), 404);
  EXPECT_EQ(hidden.Body(), "not kept\n");
  // Without the person's picture, nothing of a person is kept.
  ASSERT_TRUE(db->Database().Exec(Context::Background(), "DELETE FROM cache WHERE key IN (?, ?)",
                                  {"media:" + ada, "mediaurl:" + ada}));
  // The result wraps a bool: the first check says the query worked, the second reads its answer.
  auto holds = db->HoldsAnything(Context::Background());
  ASSERT_TRUE(holds);
  EXPECT_FALSE(*holds) << "what nobody read counts as a person's things";

  signIn();
  online->Set(false);
  EXPECT_EQ(media(id).Body(), "OPEN");
  // One fetch for each of the two pictures, and none for the hidden one or for the offline read.
  EXPECT_EQ(host.Calls().size(), 2u);
}

TEST_F(PicturesTest, PicturesThatCannotBeHadAnswerNotKept) {
  SetUpLocal();
  host.Put("/page.html", "text/html", "<p>");
  // 12 MiB, 12,582,912 bytes, is the largest picture kept: "exact" has just that many and passes,
  // "over" has one more and is dropped.
  const std::string big(12u << 20, 'x');
  host.Put("/exact.png", "image/png", big);
  host.Put("/over.png", "image/png", big + "y");
  // The cases differ in how far a request gets: a page or an oversized file is fetched and then
  // refused, while a relative or data address is refused before anything is sent. "offline" and
  // "exact" share an address, but their names give them separate identifiers.
  struct Case {
    std::string name, address;
    bool line;
    bool keptAfter;
    std::size_t requests;  // to the host
  } cases[] = {
      {"html", host.Base() + "/page.html", true, false, 1},
      {"missing", host.Base() + "/none.png", true, false, 1},
      {"offline", host.Base() + "/exact.png", false, false, 0},
      {"relative", "/exact.png", true, false, 0},
      {"data", "data:image/png;base64,AAAA", true, false, 0},
      {"unreachable", "http://127.0.0.1:1/x.png", true, false, 0},
      {"over", host.Base() + "/over.png", true, false, 1},
      {"exact", host.Base() + "/exact.png", true, true, 1},
  };
  for (const auto& c : cases) {
    // Set anew for each case, as the offline one leaves the line down for those after it.
    online->Set(c.line);
    // The host's log grows over the whole table, so a case is judged by the difference.
    const std::size_t before = host.Calls().size();
    const std::string id = origin(c.name, c.address);
    auto rec = media(id);
    EXPECT_EQ(rec.Code(), c.keptAfter ? 200 : 404) << c.name;
    if (!c.keptAfter) {
      EXPECT_EQ(rec.Body(), "not kept\n") << c.name;
      EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(rec.Body().size(), big.size());
    }
    EXPECT_EQ(kept("media:" + id).has_value(), c.keptAfter) << c.name;
    EXPECT_EQ(host.Calls().size() - before, c.requests) << c.name;
    // A third party's failure says nothing of the platform.
    EXPECT_EQ(online->Is(), c.line) << c.name;
  }
  online->Set(true);
  const std::size_t before = host.Calls().size();
  // Emptied so that the check below sees calls made for the unknown identifier alone.
  platform.ClearLog();
  // It has the 24 characters of a real identifier, so the refusal comes from the missing origin
  // and not from its length.
  auto unknown = media("0123456789abcdef01234567");
  EXPECT_EQ(unknown.Code(), 404);
  // No origin is kept for it: nothing leaves the computer.
  EXPECT_EQ(host.Calls().size(), before);
  EXPECT_TRUE(platform.Calls().empty());
}

TEST_F(PicturesTest, AHostThatBreaksOffKeepsNothingAndLeavesTheLineUp) {
  SetUpLocal();
  testsupport::Reply cut = testsupport::Reply::Text(200, "image/png", "PNG");
  // Three bytes follow a declared length of 1000, so the read ends early; a part of a picture must
  // not be kept as a whole one.
  cut.declared = 1000;
  testsupport::Reply unanswered;
  unanswered.closeUnanswered = true;
  const std::pair<std::string, testsupport::Reply> cases[] = {{"/pic/cut.png", cut},
                                                              {"/pic/none.png", unanswered}};
  // The platform plays the picture's host here. Even then a broken picture fetch must not mark the
  // line as down.
  for (const auto& [path, reply] : cases) {
    platform.Script(
        "GET", path, [reply](const testsupport::Call&) { return reply; }, true);
    const std::string id = origin(path, platform.Base() + path);
    auto rec = media(id);
    EXPECT_EQ(rec.Code(), 404) << path;
    EXPECT_EQ(rec.Body(), "not kept\n");
    EXPECT_FALSE(kept("media:" + id).has_value()) << path;
    EXPECT_TRUE(online->Is()) << path;
    // A failed fetch is not tried a second time within the same request.
    EXPECT_EQ(platform.Count(path), 1u);
  }
}

TEST_F(PicturesTest, TwoReadingsNamingOnePictureNameShowTheirOwnPictures) {
  SetUpLocal();
  host.Put("/one/fig1.png", "image/png", "ONE");
  host.Put("/two/fig1.png", "image/png", "TWO");
  for (int n : {41, 42}) {
    const std::string address = host.Base() + (n == 41 ? "/one" : "/two") + "/fig1.png";
    // The address is captured by copy, as the loop's variable is gone by the time the script runs.
    platform.Script("GET", "/api/v1/readings/" + std::to_string(n), [=](const testsupport::Call&) {
      return testsupport::Reply::JSON(200, R"({"images":{"fig1":")" + address + "\"}}");
    });
  }
  // The addresses are taken from the answers, as a page would take them, which tests the whole
  // road from reading to picture.
  std::vector<std::string> locals;
  for (int n : {41, 42}) {
    auto reading = serve("GET", "/api/v1/readings/" + std::to_string(n));
    auto doc = json::Parse(reading.Body());
    ASSERT_TRUE(doc) << reading.Body();
    locals.push_back((*doc)["images"]["fig1"].get<std::string>());
  }
  ASSERT_NE(locals[0], locals[1]);
  EXPECT_EQ(serve("GET", locals[0]).Body(), "ONE");
  EXPECT_EQ(serve("GET", locals[1]).Body(), "TWO");
  // Asked for in the opposite order offline, so that serving whichever picture came first or last
  // would show.
  online->Set(false);
  EXPECT_EQ(serve("GET", locals[1]).Body(), "TWO");
  EXPECT_EQ(serve("GET", locals[0]).Body(), "ONE");
}

TEST_F(PicturesTest, APictureKeptUnderAnEarlierIdentifierIsStillServed) {
  // Readings kept before the identifier took in the address name their
  // pictures by the name's digest alone; those entries keep working.
  SetUpLocal();
  const std::string old = digestHex("fig1", 12);
  store::Cached pic{.Status = 0,
                    .ContentType = "image/gif",
                    .ETag = "",
                    .Body = store::Bytes{'G', 'I', 'F'},
                    .At = 0};
  // No "mediaurl:" entry goes with it, so the picture must be found by its own entry without
  // looking up an origin.
  ASSERT_TRUE(db->PutCache(Context::Background(), "media:" + old, pic));
  online->Set(false);
  auto rec = media(old);
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Body(), "GIF");
  EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "image/gif");
}

TEST_F(PicturesTest, KeptBytesThatDoNotOpenAnswerNotKeptAfterOneTry) {
  SetUpLocal();
  host.Put("/p.png", "image/png", "PNGDATA");
  const std::string id = origin("p", host.Base() + "/p.png");
  ASSERT_EQ(media(id).Code(), 200);
  ASSERT_EQ(host.Calls().size(), 1u);
  // The sealed bytes no longer open: the entry is there, its picture is not.
  ASSERT_TRUE(db->Database().Exec(Context::Background(),
                                  "UPDATE cache SET body = x'0011223344' WHERE key = ?",
                                  {"media:" + id}));
  ASSERT_FALSE(kept("media:" + id).has_value());
  auto rec = media(id);
  EXPECT_EQ(rec.Code(), 404);
  EXPECT_EQ(rec.Body(), "not kept\n");
  // The entry stands, so the picture is not fetched again, and nothing loops.
  EXPECT_EQ(host.Calls().size(), 1u);
  EXPECT_TRUE(online->Is());
}

}  // namespace
}  // namespace testing
}  // namespace velkora::proxy
