/*
 * Checks the model that handlers build on: header fields, the splitting of a request target, body
 * reads under a limit, and the two writers. The objects live in memory, and no connection is
 * involved. Where a test loops over rows, SCOPED_TRACE names the row that failed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/body.h"
#include "http/handler.h"
#include "http/headers.h"
#include "http/request.h"

namespace velkora::http {
namespace {

TEST(Headers, NamesIgnoreCaseAndKeepEveryValue) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Set("Content-Type", "text/plain");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  h.Set("SET-cookie", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
}

TEST(NewRequest, SplitsTheTarget) {
  struct Case {
    std::string target, raw_path, path, query, host;
  };
  // The escaped slash in c%2Fd becomes a plain one in `path`, so `raw_path` alone still tells it
  // from a separator. A plus sign stays a plus in the path, an empty query reads like none, and an
  // absolute target without a path gets "/". The fragment is kept in `target` alone.
  const std::vector<Case> cases = {
      {"/api/v1/x", "/api/v1/x", "/api/v1/x", "", ""},
      {"/a%20b/c%2Fd?q=1%202&r", "/a%20b/c%2Fd", "/a b/c/d", "q=1%202&r", ""},
      {"/a+b?", "/a+b", "/a+b", "", ""},
      {"http://app.local:8080/p?x=1#frag", "/p", "/p", "x=1", "app.local:8080"},
      {"https://app.local", "/", "/", "", "app.local"},
      {"https://app.local?x", "/", "/", "x", "app.local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = NewRequest("GET", c.target, "body");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->target, c.target);
    EXPECT_EQ(r->raw_path, c.raw_path);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->raw_query, c.query);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(*r->ReadBody(100), "body");
  }
}

TEST(NewRequest, RefusesBadMethodsAndTargets) {
  // The rows cover a method that is empty or holds a space, a target without a leading slash or
  // with another scheme, broken escapes, and a raw space or line feed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},       {"GE T", "/"},   {"GET", ""},          {"GET", "x"},     {"GET", "/a%zzb"},
      {"GET", "/a%2"}, {"GET", "/a b"}, {"GET", "ftp://h/x"}, {"GET", "/a\nb"},
  };
  for (const auto& [method, target] : cases) {
    SCOPED_TRACE(method + " " + target);
    EXPECT_FALSE(NewRequest(method, target).has_value());
  }
}

TEST(NewRequest, CarriesTheContext) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto r = NewRequest("POST", "/x", "", ctx);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ctx.Done());
  // Cancelling after the request was made must still show in its context, so the two share their
  // state.
  cancel();
  EXPECT_TRUE(r->ctx.Done());
}

TEST(Body, ReadAllHonoursItsLimit) {
  Request r;
  r.SetBody(std::string(100, 'x'));
  auto whole = r.ReadBody(100);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 100u);

  // One byte over the limit is an error, not a shortened body. ReadAtMost below differs: it stops
  // at its limit without an error.
  r.SetBody(std::string(101, 'x'));
  auto over = r.ReadBody(100);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrBodyTooLarge));

  StringReader s(std::string(70000, 'y'));
  auto part = ReadAtMost(s, 65537);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->size(), 65537u);
  // What the first call left must still be in the reader: 70000 - 65537 = 4463 bytes, so no byte
  // beyond the limit may be taken and lost.
  auto rest = ReadAtMost(s, 1 << 20);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->size(), 70000u - 65537u);
}

TEST(Body, ADeclaredLengthIsOnlyAHint) {
  struct Case {
    size_t size, limit, expected, want;
  };
  const std::vector<Case> cases = {
      {1000, 5000, 1000, 1000},    // as declared
      {50, 5000, 100, 50},         // shorter than declared
      {70000, 100000, 10, 70000},  // longer than declared
      {70000, 1000, 70000, 1000},  // the limit still counts
      {0, 10, 1 << 30, 0},         // a huge declaration reserves little and reads nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    StringReader r(std::string(c.size, 'h'));
    auto got = ReadAtMost(r, c.limit, c.expected);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), c.want);
  }
}

TEST(Recorder, StatusStartsAt200AndIsWrittenOnce) {
  Recorder rec;
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_FALSE(rec.WroteHeader());
  rec.Header().Set("X-A", "1");
  ASSERT_TRUE(rec.Write("hello ").has_value());
  rec.WriteHeader(500);  // too late: the body already began with 200
  // Set after the status was written, so it must not reach the snapshot that ResultHeader gives.
  rec.Header().Set("X-B", "2");
  ASSERT_TRUE(rec.Write("world").has_value());
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Body(), "hello world");
  EXPECT_EQ(rec.ResultHeader().Get("X-A"), "1");
  EXPECT_FALSE(rec.ResultHeader().Has("X-B"));

  Recorder second;
  second.WriteHeader(404);
  second.WriteHeader(200);
  EXPECT_EQ(second.Code(), 404);
}

TEST(HeadWriter, DropsTheBodyButKeepsStatusAndHeaders) {
  Recorder rec;
  HeadWriter head(rec);
  head.Header().Set("Content-Length", "5");
  // No status was written before, so this dropped write must still bring the 200 and the headers
  // to the inner writer.
  ASSERT_TRUE(head.Write("hello").has_value());
  head.Flush();
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_TRUE(rec.WroteHeader());
  EXPECT_EQ(rec.Body(), "");
  EXPECT_EQ(rec.ResultHeader().Get("Content-Length"), "5");
  EXPECT_TRUE(rec.Flushed());
}

}  // namespace
}  // namespace velkora::http
