// The download's branches against a cpp-httplib server that answers exactly
// what each case scripts: statuses, Content-Range forms, cut connections.
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "fetch/getter.h"
#include "fetch/meta.h"
#include "fetch/sha256.h"
#include "seal/file.h"
#include "support/nginx.h"
#include "support/raw_peer.h"

namespace velkora::fetch {
namespace {

using namespace std::chrono_literals;
using testsupport::Exists;
using testsupport::Pattern;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The held parts below are whole multiples of this. A sealed part can be resumed only at the end
// of a record, so with U bytes held both modes ask for the same range.
constexpr std::size_t U = seal::kRecordPlain;

// What the tests check of one request. A header that was not sent is stored as an empty string, so
// an empty range means that no Range was asked for.
struct Seen {
  std::string target;
  std::string range;
  std::string ifRange;
  std::string probe;
};

// The cases fill this by position (status, headers, body, cutAfter), so the order of the fields
// matters.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  std::size_t cutAfter = std::string::npos;  // close the connection after this many body bytes
  bool chunked = false;                      // send no Content-Length
};

// A server that answers each request with the next scripted reply, or with
// what a handler makes of it, and remembers what it was asked.
class Peer {
 public:
  using Handler = std::function<Reply(const httplib::Request&)>;

  Peer() {
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The library would cut the body to the request's range on its own;
      // here every answer is exactly the one scripted.
      const_cast<httplib::Request&>(req).ranges.clear();
      // The reply is taken out under the lock, and its body is sent after the lock is free again.
      Reply r = next(req);
      res.status = r.status;
      for (const auto& [k, v] : r.headers) res.set_header(k, v);
      // The library calls a content provider after this handler has returned, so the body is
      // shared with the lambdas below and lives as long as they do.
      auto body = std::make_shared<std::string>(std::move(r.body));
      // Looked at before cutAfter, which therefore has no effect on a chunked reply.
      if (r.chunked) {
        res.set_chunked_content_provider(
            "application/octet-stream", [body](std::size_t off, httplib::DataSink& s) {
              // Each call sends at most 10000 bytes: a body of 25000 goes out as 10000, 10000 and
              // 5000, with done() in the last of these calls. An empty body writes nothing and is
              // done at once.
              std::size_t n = std::min<std::size_t>(body->size() - off, 10000);
              if (n > 0) s.write(body->data() + off, n);
              if (off + n == body->size()) s.done();
              return true;
            });
        return;
      }
      if (r.cutAfter == std::string::npos) {
        res.set_content(*body, "application/octet-stream");
        return;
      }
      std::size_t cut = r.cutAfter;
      // The full size is announced but only `cut` bytes are sent. The first call writes up to the
      // cut, the next one starts at off == cut and returns false, which makes the library give up
      // the connection, so the client sees a body shorter than its Content-Length.
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body, cut](std::size_t off, std::size_t len, httplib::DataSink& s) {
                                 if (off >= cut) return false;
                                 s.write(body->data() + off, std::min(len, cut - off));
                                 return true;
                               });
    });
    // Bound here rather than on the server's thread, so port_ is settled before that thread exists
    // and URL() can read it without the lock.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      ADD_FAILURE() << "the test server found no loopback port";
      return;
    }
    // listen_after_bind() blocks until stop() is called, so it needs a thread of its own.
    thread_ = std::jthread([this] { srv_.listen_after_bind(); });
    auto until = std::chrono::steady_clock::now() + 10s;
    // Without this wait a very short test could reach stop() before the server had begun to
    // listen. The limit turns a server that never starts into a failure instead of a hang.
    while (!srv_.is_running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    if (!srv_.is_running()) ADD_FAILURE() << "the test server did not start";
  }
  // The server's threads stop before the script and the log they use go away.
  ~Peer() {
    // stop() has to come before join(), because the thread ends only when the listening does.
    srv_.stop();
    // There is no thread to join when the constructor found no port and returned early.
    if (thread_.joinable()) thread_.join();
  }

  // Each scripted reply serves one request, in the order they were added, and goes before the
  // handler.
  void Script(Reply r) {
    std::scoped_lock l(mu_);
    replies_.push_back(std::move(r));
  }
  // The handler answers only once the scripted replies are used up, so a test can script a first,
  // broken answer and let the handler serve the calls after it.
  void Handle(Handler h) {
    std::scoped_lock l(mu_);
    handler_ = std::move(h);
  }
  // Gives a copy, because the server's threads may still be adding to the log.
  std::vector<Seen> Requests() {
    std::scoped_lock l(mu_);
    return seen_;
  }
  std::string URL(std::string_view target = "/file") const {
    return Sprintf("http://127.0.0.1:%d%s", port_, target);
  }

 private:
  // The handler runs while mu_ is held, so it must not call Script, Handle or Requests on the same
  // peer: the mutex is not recursive and the call would block forever.
  Reply next(const httplib::Request& req) {
    std::scoped_lock l(mu_);
    std::string target = req.target.empty() ? req.path : req.target;
    // Logged before a reply is chosen, so a request that nothing was scripted for is counted too.
    seen_.push_back({target, req.get_header_value("Range"), req.get_header_value("If-Range"),
                     req.get_header_value("X-Probe")});
    if (!replies_.empty()) {
      Reply r = std::move(replies_.front());
      replies_.pop_front();
      return r;
    }
    if (handler_) return handler_(req);
    // The getter gives a 500 back as a StatusError, so a request that a test did not plan shows up
    // as a failed download.
    return Reply{.status = 500, .body = "unscripted"};
  }

  httplib::Server srv_;
  int port_ = 0;
  std::jthread thread_;
  // Guards replies_, handler_ and seen_, which the test and the server's threads share.
  std::mutex mu_;
  std::deque<Reply> replies_;
  Handler handler_;
  std::vector<Seen> seen_;
};

enum class Mode { Plain, Sealed };

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Mode.
// Without it a failing test would show the parameter as raw bytes.
void PrintTo(Mode m, std::ostream* os) {
  *os << (m == Mode::Plain ? "plain" : "sealed");
}

// Becomes the end of each test's name, where GoogleTest accepts only letters, digits and
// underscores.
std::string modeName(const ::testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::Plain ? "Plain" : "Sealed";
}

// Bytes 1, 8, 15 and so on, the same at every call, so a file sealed with the key of one call
// opens with the key of another.
seal::Key testKey() {
  std::vector<std::uint8_t> bytes(seal::kKeySize);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return seal::NewKey(bytes).value();
}

// Runs the same download as a plain or a sealed file, depending on the test's parameter. A test
// sets up the part and the record, scripts the peer, calls run() and then checks the files left
// behind; holdPart, run and finished hide the difference between the two modes.
class Download : public ::testing::TestWithParam<Mode> {
 protected:
  // holdPart, run and finished all bind to this one name. A part made under another name would be
  // dropped by the getter instead of resumed.
  const std::string kName = "42/seg-1.ts";

  // The client is shared by the whole process and outlives the fixture. Its idle connections are
  // closed here, before the destructor of `peer` waits for the server to stop.
  void TearDown() override { getter.Client.CloseIdleConnections(); }

  Mode mode() const { return GetParam(); }
  std::string part() const { return dest + ".part"; }
  std::string record() const { return dest + ".part.json"; }

  // Leaves a part that holds `bytes` as an interrupted download would.
  void holdPart(const std::string& bytes) {
    if (mode() == Mode::Plain) {
      WriteFile(part(), bytes);
      return;
    }
    // Abort keeps the whole records and leaves the part open to be resumed, while Close would
    // finish the file. A failed ASSERT leaves only this helper, not the test that called it.
    auto w = key.Create(part(), kName);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write(bytes));
    ASSERT_TRUE(w->Abort());
  }

  // The checksum is dropped in sealed mode, since ToSealedFile takes none; tests of checksums
  // therefore belong in PlainDownload.
  Result<void> run(const std::string& url, std::string_view sha256 = {}) {
    if (mode() == Mode::Plain) return getter.ToFile(Context::Background(), url, dest, sha256);
    return getter.ToSealedFile(Context::Background(), url, dest, key, kName);
  }
  Result<void> run(const Context& ctx, const std::string& url) {
    if (mode() == Mode::Plain) return getter.ToFile(ctx, url, dest);
    return getter.ToSealedFile(ctx, url, dest, key, kName);
  }

  // The finished file's content, opened as its kind is.
  std::string finished() {
    if (mode() == Mode::Plain) return ReadFile(dest);
    auto b = key.ReadFile(dest, kName);
    if (!b) {
      // The failure is recorded here because the empty string returned next would pass for the
      // right content in a test that expects an empty file.
      ADD_FAILURE() << "sealed destination does not open: " << b.error().Text();
      return "";
    }
    return std::string(b->begin(), b->end());
  }

  void expectFinished(const std::string& want) {
    EXPECT_FALSE(Exists(part()));
    EXPECT_FALSE(Exists(record()));
    ASSERT_TRUE(Exists(dest));
    std::string got = finished();
    EXPECT_EQ(got.size(), want.size());
    // Compared inside EXPECT_TRUE so that a difference does not print both files in full; the
    // sizes have been reported just above.
    EXPECT_TRUE(got == want) << "the finished file differs from the source";
  }

  void expectGone() {
    EXPECT_FALSE(Exists(part()));
    EXPECT_FALSE(Exists(record()));
    EXPECT_FALSE(Exists(dest));
  }

  TempDir dir;
  Peer peer;
  seal::Key key = testKey();
  // Built from `dir`, which must stay declared above it because members are initialised in the
  // order of their declaration.
  std::string dest = dir / "seg-1.ts";
  Getter getter;
};

// Every TEST_P of Download runs twice, once for each mode.
INSTANTIATE_TEST_SUITE_P(Modes, Download, ::testing::Values(Mode::Plain, Mode::Sealed), modeName);

// Two whole records and 1000 bytes more, so a download resumed at U still has a whole record and a
// short last one to fetch.
const std::string kSource = Pattern(2 * U + 1000, 1);
// Shorter than the part the cases hold, so bytes left behind by a part that
// was not emptied show.
const std::string kOther = Pattern(U / 2 + 7, 2);
const std::string kLM = "Tue, 15 Dec 2026 07:00:00 GMT";

std::string rangeOf(std::size_t first, const std::string& whole, bool knownSize = true) {
  return Sprintf("bytes %d-%d/%s", first, whole.size() - 1,
                 knownSize ? std::to_string(whole.size()) : std::string("*"));
}

// Walks the switch on the answer's status. Each case lays out a record and a part, makes one call
// against one scripted reply, and checks the headers sent, the error and the state of the files.
TEST_P(Download, StatusBranches) {
  // Kept means that part and record are byte for byte what they were before the call and that no
  // destination appeared. Gone means that none of the three files exists.
  enum class After { Finished, Kept, Gone };
  struct Case {
    std::string name = {};
    bool hasRecord = false;
    meta rec = {};  // url "" is filled with the peer's address
    std::size_t held = 0;
    Reply reply = {};
    std::string wantRange = {}, wantIfRange = {};
    std::string wantErr = {};  // "" for success
    // When this is not 0, wantErr is a format whose %s takes the peer's address, which is known
    // only once the server is up.
    int wantStatus = 0;        // a StatusError's status
    After after = After::Finished;
    std::string want = kSource;  // the finished file
  };
  const std::string tail = kSource.substr(U);
  const std::string held = "bytes=" + std::to_string(U) + "-";
  // The 416 cases turn on the recorded total against what is held. With U held, a total of U
  // proves the part to be the whole file and it is moved into place; a total of 2 * U + 1000, or 0
  // for unknown, proves nothing and both files go. In the 206 cases without a usable Content-Range
  // the message names byte 0, because that stands in for an offset that could not be read.
  const std::vector<Case> cases = {
      {"fresh 200", false, {}, 0, {200, {{"ETag", "\"v1\""}}, kSource}, "", ""},
      {"resume by etag",
       true,
       {"", "\"v1\"", kLM, std::int64_t(kSource.size())},
       U,
       {206, {{"Content-Range", rangeOf(U, kSource)}}, tail},
       held,
       "\"v1\""},
      {"resume by last-modified",
       true,
       {"", "", kLM, std::int64_t(kSource.size())},
       U,
       {206, {{"Content-Range", rangeOf(U, kSource)}}, tail},
       held,
       kLM},
      {"resume, size not told",
       true,
       {"", "\"v1\"", "", 0},
       U,
       {206, {{"Content-Range", rangeOf(U, kSource, false)}}, tail},
       held,
       "\"v1\""},
      {"range ignored: 200 starts over",
       true,
       {"", "\"v1\"", "", std::int64_t(kSource.size())},
       U,
       {200, {{"ETag", "\"v2\""}}, kOther},
       held,
       "\"v1\"",
       "",
       0,
       After::Finished,
       kOther},
      {"206 from another offset",
       true,
       {"", "\"v1\"", "", 0},
       U,
       {206, {{"Content-Range", rangeOf(1000, kSource)}}, kSource.substr(1000)},
       held,
       "\"v1\"",
       Sprintf("server sent bytes from 1000, wanted %d", U),
       0,
       After::Gone},
      {"206 without Content-Range",
       true,
       {"", "\"v1\"", "", 0},
       U,
       {206, {}, tail},
       held,
       "\"v1\"",
       Sprintf("server sent bytes from 0, wanted %d", U),
       0,
       After::Gone},
      {"206 with a broken Content-Range",
       true,
       {"", "\"v1\"", "", 0},
       U,
       {206, {{"Content-Range", Sprintf("bytes %d-/x", U)}}, tail},
       held,
       "\"v1\"",
       Sprintf("server sent bytes from 0, wanted %d", U),
       0,
       After::Gone},
      {"416 with the whole file held",
       true,
       {"", "\"v1\"", "", std::int64_t(U)},
       U,
       {416, {}, ""},
       held,
       "\"v1\"",
       "",
       0,
       After::Finished,
       kSource.substr(0, U)},
      {"416 with the part short of the total",
       true,
       {"", "\"v1\"", "", std::int64_t(kSource.size())},
       U,
       {416, {}, ""},
       held,
       "\"v1\"",
       "range not satisfiable",
       0,
       After::Gone},
      {"416 without a known total",
       true,
       {"", "\"v1\"", "", 0},
       U,
       {416, {}, ""},
       held,
       "\"v1\"",
       "range not satisfiable",
       0,
       After::Gone},
      {"404",
       true,
       {"", "\"v1\"", "", 0},
       U,
       {404, {}, "gone"},
       held,
       "\"v1\"",
       "download %s: 404 Not Found",
       404,
       After::Kept},
      {"503 on a fresh start",
       false,
       {},
       0,
       {503, {}, "busy"},
       "",
       "",
       "download %s: 503 Service Unavailable",
       503,
       After::Kept},
      {"record of another address",
       true,
       {"http://127.0.0.1:1/other", "\"v1\"", "", 0},
       U,
       {200, {{"ETag", "\"v1\""}}, kSource},
       "",
       ""},
      {"no validator: 200", true, {"", "", "", 0}, U, {200, {}, kSource}, "", ""},
      // Nothing was asked of the server, so the stale part is not the file.
      {"no validator: 416",
       true,
       {"", "", "", 0},
       U,
       {416, {}, ""},
       "",
       "",
       "range not satisfiable",
       0,
       After::Gone},
      // A 206 to a request that asked for no range still holds the file from
      // its first byte: the stale part must not stay in front of it.
      {"no validator: 206 from 0",
       true,
       {"", "", "", 0},
       U,
       {206, {{"Content-Range", rangeOf(0, kSource)}}, kSource},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's directory, so whatever one of them left would otherwise be
    // resumed by the next.
    std::filesystem::remove_all(dir.Path());
    std::filesystem::create_directory(dir.Path());
    // A server for each case, used in place of the fixture's, so the log starts empty and no
    // unused reply is carried over.
    Peer server;
    std::string url = server.URL();
    meta rec = c.rec;
    // The record must hold the address the call will use, or the getter drops the part. The port
    // differs from case to case, so the table cannot name it.
    if (rec.URL.empty()) rec.URL = url;
    if (c.hasRecord) {
      ASSERT_TRUE(writeMeta(record(), rec));
    }
    if (c.held > 0) holdPart(kSource.substr(0, c.held));
    // The state to compare with after the call in the cases that end in After::Kept.
    std::string partBefore = ReadFile(part()), recordBefore = ReadFile(record());
    server.Script(c.reply);

    auto got = run(url);

    auto seen = server.Requests();
    // Exactly one request also shows that a refused range is not followed by a second try within
    // the same call.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].range, c.wantRange);
    EXPECT_EQ(seen[0].ifRange, c.wantIfRange);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      std::string want = c.wantStatus ? Sprintf(c.wantErr, url) : c.wantErr;
      EXPECT_EQ(got.error().Text(), want);
      // Wrapped once more, as a caller would do, to show that the StatusError can still be found
      // underneath.
      Error wrapped = Errorf("video 7: %w", got.error());
      const StatusError* se = wrapped.As<StatusError>();
      if (c.wantStatus) {
        ASSERT_NE(se, nullptr);
        EXPECT_EQ(se->Status, c.wantStatus);
        EXPECT_EQ(se->URL, url);
      } else {
        // Failures that do not come from an unusable status must not look like a server's refusal.
        EXPECT_EQ(se, nullptr);
      }
    }
    switch (c.after) {
      case After::Finished:
        expectFinished(c.want);
        break;
      case After::Gone:
        expectGone();
        break;
      case After::Kept:
        // A status the getter cannot use makes it return before it writes the record or opens the
        // part, so neither may have changed.
        EXPECT_EQ(ReadFile(part()), partBefore);
        EXPECT_EQ(ReadFile(record()), recordBefore);
        EXPECT_FALSE(Exists(dest));
        break;
    }
    // The server stops at once only when no kept connection waits on it.
    getter.Client.CloseIdleConnections();
  }
}

// Answers a ranged request with the rest of `whole`, an unranged one with all of it.
Peer::Handler serving(const std::string& whole, std::string etag) {
  // `whole` is captured by reference and must outlive the peer's use of the handler; the tag is
  // copied.
  return [&whole, etag](const httplib::Request& req) {
    std::string range = req.get_header_value("Range");
    // As HTTP has it for If-Range, a validator that no longer matches gets the whole file with a
    // 200 instead of the range.
    if (range.empty() || req.get_header_value("If-Range") != etag) {
      return Reply{200, {{"ETag", etag}}, whole};
    }
    // Skips "bytes=" and stops at the dash: "bytes=500-" gives 500. A start beyond the end of
    // `whole` would make substr throw.
    std::size_t first = std::stoull(range.substr(6));
    return Reply{
        206, {{"ETag", etag}, {"Content-Range", rangeOf(first, whole)}}, whole.substr(first)};
  };
}

// A 206 whose range stops short of the size it names is not the whole file:
// the part keeps what came, and the next call asks for the rest.
TEST_P(Download, ARangeShortOfTheToldSizeIsKeptForTheNextCall) {
  const std::string url = peer.URL();
  ASSERT_TRUE(writeMeta(record(), meta{url, "\"v1\"", "", std::int64_t(kSource.size())}));
  holdPart(kSource.substr(0, U));
  // The connection is not cut here. All 1000 bytes announced arrive, and only the size after the
  // slash tells that more is missing.
  peer.Script({206,
               {{"ETag", "\"v1\""},
                {"Content-Range", Sprintf("bytes %d-%d/%d", U, U + 999, kSource.size())}},
               kSource.substr(U, 1000)});

  auto got = run(url);
  ASSERT_FALSE(got);
  // U held and 1000 received make U + 1000, less than the 2 * U + 1000 that the Content-Range
  // named.
  EXPECT_EQ(got.error().Text(),
            Sprintf("download ended after %d of %d bytes", U + 1000, kSource.size()));
  EXPECT_FALSE(Exists(dest));
  EXPECT_TRUE(Exists(part()));
  EXPECT_TRUE(Exists(record()));

  peer.Handle(serving(kSource, "\"v1\""));
  ASSERT_TRUE(run(url));
  expectFinished(kSource);
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The offset itself depends on the mode: a plain part goes on from U + 1000, while a sealed one
  // goes back to U because the 1000 bytes do not fill a record.
  EXPECT_FALSE(seen[1].range.empty()) << "the second call resumes what the first kept";
}

TEST_P(Download, CutMidBodyResumesUnderRenewedAddress) {
  // Cuts the address at the query, so token=a and token=b share one record. Without a '?' find
  // gives npos and the address stays whole.
  getter.Identity = [](const std::string& a) { return a.substr(0, a.find('?')); };
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  getter.OnProgress = [&](std::int64_t done, std::int64_t total) {
    reports.emplace_back(done, total);
  };
  // One whole record and 5000 bytes of the next, so that the two modes keep different amounts.
  const std::size_t cut = U + 5000;
  peer.Script(Reply{200, {{"ETag", "\"v1\""}}, kSource, cut});

  auto first = run(peer.URL("/file?token=a"));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(http::ErrUnreachable)) << first.error().Text();
  // The record was written before the body and names the identity, not the address.
  EXPECT_EQ(ReadFile(record()),
            encodeMeta({peer.URL("/file"), "\"v1\"", "", std::int64_t(kSource.size())}));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().second, std::int64_t(kSource.size()));
  // Progress may stop short of the cut but can never count bytes that the server did not send.
  EXPECT_LE(reports.back().first, std::int64_t(cut));

  // A plain part keeps every byte that arrived. A sealed one loses the 5000 bytes of its
  // unfinished record and resumes at U.
  const std::int64_t held = mode() == Mode::Plain ? std::int64_t(cut) : std::int64_t(U);
  reports.clear();
  peer.Handle(serving(kSource, "\"v1\""));
  auto second = run(peer.URL("/file?token=b"));
  ASSERT_TRUE(second) << second.error().Text();

  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The request goes to the new address, although the record was found by the identity that both
  // addresses share.
  EXPECT_EQ(seen[1].target, "/file?token=b");
  EXPECT_EQ(seen[1].range, Sprintf("bytes=%d-", held));
  EXPECT_EQ(seen[1].ifRange, "\"v1\"");
  ASSERT_FALSE(reports.empty());
  // The first report comes after the first write. It counts from what was held and is ahead of it
  // by at most one piece of 32 KiB.
  EXPECT_GT(reports.front().first, held);
  EXPECT_LE(reports.front().first, held + 32 * 1024);
  for (std::size_t i = 1; i < reports.size(); ++i) {
    // Strictly rising, since a read of zero bytes ends the copy without a write and so without a
    // report.
    EXPECT_GT(reports[i].first, reports[i - 1].first);
  }
  EXPECT_EQ(reports.back(),
            std::make_pair(std::int64_t(kSource.size()), std::int64_t(kSource.size())));
  expectFinished(kSource);
}

// A sealed part is resumed only when its last whole record opens with this
// key as bound to this name; otherwise it is begun afresh, and the finished
// file opens either way.
struct SealedPartCase {
  const char* name;
  bool otherKey;
  const char* partName;
  bool resumes;
};

TEST(SealedPart, IsResumedOnlyWhenItOpensWithThisKeyAndName) {
  const SealedPartCase cases[] = {
      {"another key", true, "42/seg-1.ts", false},
      {"another name", false, "42/seg-2.ts", false},
      {"this key and name", false, "42/seg-1.ts", true},
  };
  const std::string source = Pattern(3 * U + 1000, 3);
  std::vector<std::uint8_t> otherBytes(seal::kKeySize, 0x5a);
  const seal::Key other = seal::NewKey(otherBytes).value();
  const seal::Key key = testKey();
  const std::string name = "42/seg-1.ts";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    Peer peer;
    const std::string dest = dir / "seg-1.ts";
    const std::string url = peer.URL();
    ASSERT_TRUE(
        writeMeta(dest + ".part.json", meta{url, "\"v1\"", "", std::int64_t(source.size())}));
    {
      auto w = (tc.otherKey ? other : key).Create(dest + ".part", tc.partName);
      ASSERT_TRUE(w);
      // Exactly three whole records, so nothing is lost by the Abort and the part holds 3 * U
      // bytes.
      ASSERT_TRUE(w->Write(source.substr(0, 3 * U)));
      ASSERT_TRUE(w->Abort());
    }
    // This holds in all three cases, also under the other key: the count takes no key and no name.
    // Only the getter's attempt to open the last record can tell the cases apart.
    ASSERT_EQ(seal::Resumable(dest + ".part"), std::int64_t(3 * U));
    peer.Handle(serving(source, "\"v1\""));

    Getter getter;
    auto got = getter.ToSealedFile(Context::Background(), url, dest, key, name);
    ASSERT_TRUE(got) << got.error().Text();
    auto seen = peer.Requests();
    ASSERT_EQ(seen.size(), 1u);
    // A part that does not open is removed and the held count falls to 0, so no Range is sent and
    // the whole file is fetched again.
    EXPECT_EQ(seen[0].range, tc.resumes ? Sprintf("bytes=%d-", 3 * U) : std::string());
    auto back = key.ReadFile(dest, name);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(std::string(back->begin(), back->end()) == source);
    EXPECT_FALSE(Exists(dest + ".part"));
    // The check leaves nothing of its own behind.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
      (void)e;
      ++files;
    }
    // Only the destination is left; part and record are both gone.
    EXPECT_EQ(files, 1u);
    // This test does not use the Download fixture, so it has no TearDown to close the connections
    // before `peer` stops.
    getter.Client.CloseIdleConnections();
  }
}

TEST_P(Download, RecordOfAWholeAnswerIsWrittenBeforeItsBody) {
  // A 200 to a ranged request replaces what the part held. Cut off at once,
  // the record must already name the new answer: the next call asks for the
  // rest under its validator, not under the one of the bytes thrown away.
  ASSERT_TRUE(writeMeta(record(), {peer.URL(), "\"v1\"", "", std::int64_t(kSource.size())}));
  holdPart(kSource.substr(0, U));
  // Made with another seed than kSource, so bytes left over from the old part would show.
  const std::string renewed = Pattern(2 * U, 3);
  const meta want{peer.URL(), "\"v2\"", kLM, std::int64_t(renewed.size())};
  std::vector<std::optional<meta>> atWrite;
  // Reads the record from inside the download. The hook runs after each write, so the first entry
  // shows what the record held when the first bytes of the new body had just been written.
  getter.OnProgress = [&](std::int64_t, std::int64_t) { atWrite.push_back(readMeta(record())); };
  // The cut lies past U so that a sealed part too has a whole record of the new answer to keep.
  peer.Script(Reply{200, {{"ETag", "\"v2\""}, {"Last-Modified", kLM}}, renewed, U + 5000});

  auto got = run(peer.URL());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(http::ErrUnreachable)) << got.error().Text();
  ASSERT_FALSE(atWrite.empty());
  EXPECT_EQ(atWrite.front(), want);
  EXPECT_EQ(readMeta(record()), want);
  std::string held = ReadFile(part());
  if (mode() == Mode::Plain) {
    EXPECT_GE(held.size(), U);
    EXPECT_TRUE(renewed.starts_with(held)) << "the part does not begin with the new answer";
  } else {
    // A sealed part cannot be compared with the plain bytes, so only its whole records are counted
    // here; the finished file checked below proves their content.
    EXPECT_EQ(seal::Resumable(part()), std::int64_t(U));
  }

  peer.Handle(serving(renewed, "\"v2\""));
  ASSERT_TRUE(run(peer.URL()));
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // Had the record still held "v1", the handler would have seen a tag that does not match.
  EXPECT_EQ(seen[1].ifRange, "\"v2\"");
  expectFinished(renewed);
}

TEST_P(Download, UnknownSizeReportsTotalZero) {
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  getter.OnProgress = [&](std::int64_t done, std::int64_t total) {
    reports.emplace_back(done, total);
  };
  Reply r{200, {{"ETag", "\"c\""}}, kSource};
  // Without a Content-Length the getter records a total of 0, which also turns off its check for a
  // body that ended early.
  r.chunked = true;
  peer.Script(r);
  ASSERT_TRUE(run(peer.URL()));
  expectFinished(kSource);
  ASSERT_FALSE(reports.empty());
  for (const auto& [done, total] : reports) EXPECT_EQ(total, 0);
  EXPECT_EQ(reports.back().first, std::int64_t(kSource.size()));
}

// `body` as one chunk and the last chunk.
std::string chunked(std::string_view body) {
  // The size is written in hexadecimal. "0123456789" becomes "a\r\n0123456789\r\n0\r\n\r\n", which
  // is 20 bytes long, so applying this a second time puts "14" in front.
  return Sprintf("%x\r\n%s\r\n0\r\n\r\n", body.size(), body);
}

// An answer whose body's end cannot be trusted is a broken line, not a
// file: nothing is put in place, and a part held from before stays for the
// next call to resume.
TEST_P(Download, AnAnswerWhoseLengthCannotBeTrustedLeavesNoFile) {
  // Each framing is sent twice, first to a download with nothing held and then to one that
  // resumes. Every answer must be refused before any of its body reaches the disk.
  struct Case {
    const char* name;
    std::string framing;  // the header lines that frame the body
    std::string body;     // sent whole after the head, then the connection is closed
  } cases[] = {
      // The library reads such a length as none: the body ends at the
      // close, three bytes that would pass as the whole file.
      {"length past 64 bits", "Content-Length: 99999999999999999999999\r\n", "abc"},
      {"length beside chunks", "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n",
       "a\r\n0123456789\r\n0\r\n\r\n"},
      // Decoded once, a body chunked twice comes out as chunk lines: a
      // segment with no checksum would be kept as that.
      {"chunked twice in one line", "Transfer-Encoding: chunked, chunked\r\n",
       chunked(chunked("0123456789"))},
      {"chunked over two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       chunked(chunked("0123456789"))},
      {"a compression before chunks", "Transfer-Encoding: gzip, chunked\r\n",
       chunked("0123456789")},
      {"an unknown coding", "Transfer-Encoding: x-velkora\r\n", "0123456789"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A resumed download is answered with the rest of the file, a fresh one with all of it.
    const std::string rest =
        "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: " + rangeOf(U, kSource) +
        "\r\n";
    const std::string whole = "HTTP/1.1 200 OK\r\nETag: \"v2\"\r\n";
    // Set by the test and read by the peer's own thread, hence atomic.
    std::atomic<bool> resumed = false;
    // A raw peer, because these header lines contradict each other or the body and have to go out
    // exactly as written.
    testsupport::RawPeer raw([&](testsupport::RawPeer::Conn& c) {
      if (!c.ReadRequest().empty())
        c.Send((resumed ? rest : whole) + tc.framing + "\r\n" + tc.body);
    });
    const std::string url = raw.URL("/file");
    for (bool held : {false, true}) {
      SCOPED_TRACE(held ? "with a part held" : "from nothing");
      resumed = held;
      std::string before;
      if (held) {
        ASSERT_TRUE(writeMeta(record(), {url, "\"v1\"", "", 0}));
        holdPart(kSource.substr(0, U));
        before = ReadFile(part());
      }
      auto got = run(url);
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(http::ErrUnreachable)) << got.error().Text();
      const auto* u = got.error().As<http::Unreachable>();
      ASSERT_NE(u, nullptr) << got.error().Text();
      // The cause is checked as well, since ErrUnreachable alone would not tell a broken answer
      // from other ways of not reaching the server.
      EXPECT_EQ(u->cause, http::Unreachable::Cause::Broken) << got.error().Text();
      EXPECT_FALSE(Exists(dest));
      if (held) {
        EXPECT_EQ(ReadFile(part()), before);
        // The total is still 0. Had the getter accepted the answer, it would have stored the size
        // from Content-Range before reading the body.
        EXPECT_EQ(readMeta(record()), (meta{url, "\"v1\"", "", 0}));
      } else {
        // Not even an empty part may appear, because the call fails before the part is opened.
        EXPECT_FALSE(Exists(part()));
      }
      // Clears the way for the next round. remove() does not mind a file that is not there.
      std::filesystem::remove(part());
      std::filesystem::remove(record());
    }
  }
}

// A body of no bytes is a complete file and not a failure: the first read gives 0 and the
// destination is put in place empty.
TEST_P(Download, EmptyAnswer) {
  peer.Script(Reply{200, {{"ETag", "\"e\""}}, ""});
  ASSERT_TRUE(run(peer.URL()));
  expectFinished("");
  if (mode() == Mode::Sealed) {
    // With no content a sealed file is its header and the smallest possible final record.
    EXPECT_EQ(std::filesystem::file_size(dest), seal::kHeaderSize + seal::kFinalMin);
  }
}

TEST_P(Download, NoAnswerLeavesPartAndRecord) {
  // A port that nothing listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one at bind and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Bound but never set to listen, so a connection is refused. The socket stays open until the
  // call is over, so that no other process can take the port meanwhile.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string url = Sprintf("http://127.0.0.1:%d/file", ntohs(a.sin_port));
  ASSERT_TRUE(writeMeta(record(), {url, "\"v1\"", "", 0}));
  holdPart(kSource.substr(0, U));
  std::string before = ReadFile(part());

  auto got = run(url);
  ::close(s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(http::ErrUnreachable)) << got.error().Text();
  EXPECT_EQ(ReadFile(part()), before);
  EXPECT_EQ(readMeta(record()), (meta{url, "\"v1\"", "", 0}));
}

// The record and the part are set up for a resume, so the test would notice if giving up early
// cost the caller what was already downloaded.
TEST_P(Download, CancelledBeforeSendingLeavesPartAndRecord) {
  ASSERT_TRUE(writeMeta(record(), {peer.URL(), "\"v1\"", "", 0}));
  holdPart(kSource.substr(0, U));
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto got = run(ctx, peer.URL());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled)) << got.error().Text();
  // Cancelled before the call, the download must not even reach the server.
  EXPECT_TRUE(peer.Requests().empty());
  EXPECT_TRUE(Exists(part()));
  EXPECT_TRUE(Exists(record()));
}

TEST_P(Download, BodyIsKeptAsSentAndRequestHookRuns) {
  // Bytes that claim to be compressed reach the file unchanged: whoever
  // checks or plays them sees what the server sent.
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86"
      "\xa6\x10\x36\x05\x00\x00\x00",
      25);
  // The peer logs this header as `probe`, so finding it there shows that the hook's change was
  // part of the request sent.
  getter.OnRequest = [](http::OutgoingRequest& r) { r.header.Set("X-Probe", "seen"); };
  peer.Script(Reply{200, {{"Content-Encoding", "gzip"}}, gz});
  ASSERT_TRUE(run(peer.URL()));
  expectFinished(gz);
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0].probe, "seen");
}

// A class of its own, because the tests of Download also run sealed, where a checksum or a
// comparison of the raw part would make no sense.
class PlainDownload : public Download {};
INSTANTIATE_TEST_SUITE_P(Plain, PlainDownload, ::testing::Values(Mode::Plain), modeName);

TEST_P(PlainDownload, Checksums) {
  // Computed with the same function the getter uses, so this tests the comparison and what follows
  // from it, not the digest itself.
  const std::string sum = [] {
    TempDir d;
    WriteFile(d / "f", kSource);
    return FileSHA256(d / "f").value();
  }();
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Well formed, with 64 hexadecimal digits, so it passes the check at the start and fails only
  // after the whole file has been downloaded.
  const std::string wrong = std::string(63, '0') + "1";
  struct Case {
    std::string sha256;
    bool ok;
  } cases[] = {{sum, true}, {upper, true}, {wrong, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sha256);
    peer.Script(Reply{200, {{"ETag", "\"v1\""}}, kSource});
    auto got = run(peer.URL(), c.sha256);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Text();
      expectFinished(kSource);
      // Removed so that the failing case, which comes last, can show that no destination was made.
      std::filesystem::remove(dest);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrChecksum));
      EXPECT_EQ(got.error().Text(), "download does not match its checksum");
      expectGone();
    }
  }
}

TEST_P(PlainDownload, MalformedChecksumIsRefusedBeforeAnything) {
  ASSERT_TRUE(writeMeta(record(), {peer.URL(), "\"v1\"", "", 0}));
  holdPart(kSource.substr(0, U));
  // One too short, one of the right length with a character that is not hexadecimal, and one a
  // single digit too long.
  for (const std::string& bad : {std::string("abc"), std::string(64, 'g'), std::string(65, 'a')}) {
    auto got = run(peer.URL(), bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              Sprintf("fetch: the checksum %q is not 64 hexadecimal digits", bad));
  }
  // The checksum is looked at before the record, the part or the server, so a mistyped one costs
  // nothing that was held.
  EXPECT_TRUE(peer.Requests().empty());
  EXPECT_EQ(ReadFile(part()), kSource.substr(0, U));
  EXPECT_TRUE(Exists(record()));
}

TEST_P(PlainDownload, PartIsPrivate) {
  peer.Script(Reply{200, {{"ETag", "\"v1\""}}, kSource});
  ASSERT_TRUE(run(peer.URL()));
  // A rename keeps the file's mode, so the mode of the destination is the one the part was created
  // with.
  EXPECT_EQ(std::filesystem::status(dest).permissions(), std::filesystem::perms(0600));
}

}  // namespace
}  // namespace velkora::fetch
