#include "fetch/getter.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "base/format.h"
#include "fetch/files.h"
#include "fetch/meta.h"
#include "fetch/sha256.h"
#include "fetch/sink.h"
#include "http/status.h"

namespace velkora::fetch {

const Error ErrChecksum("download does not match its checksum");

std::string StatusError::Text() const {
  return Sprintf("download %s: %d %s", URL, Status, http::StatusText(Status));
}

Error StatusError::AsError() const {
  return Error::Typed(Text(), *this);
}

namespace {

// The body moves from the answer to the file in pieces of this size, so
// memory stays small whatever the file's size.
constexpr std::size_t kPiece = 32 * 1024;

bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool validChecksum(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!hexDigit(c)) return false;
  }
  return true;
}

bool equalFoldHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The two files of one destination.
struct paths {
  std::string part;
  std::string record;

  void remove() const {
    removeQuietly(part);
    removeQuietly(record);
  }
};

// Copies the answer's body into `out` and gives the number of bytes copied.
Result<std::int64_t> copyBody(const Context& ctx, http::Response& body, sink& out) {
  std::vector<char> buf(kPiece);
  std::int64_t copied = 0;
  for (;;) {
    // The answer may keep delivering after the caller gave up; the part
    // written so far stays for the next call.
    if (auto live = ctx.Check(); !live) return Fail(live.error());
    auto n = body.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return copied;
    auto w = out.Write(std::span<const char>(buf.data(), *n));
    if (!w) return Fail(w.error());
    copied += static_cast<std::int64_t>(*n);
  }
}

// The part is complete on disk: checks it and moves it into place.
Result<void> finish(const paths& p, const std::string& destination, std::string_view sha256) {
  if (!sha256.empty()) {
    auto sum = FileSHA256(p.part);
    if (!sum) return Fail(sum.error());
    if (!equalFoldHex(*sum, sha256)) {
      p.remove();
      return Fail(ErrChecksum);
    }
  }
  if (std::rename(p.part.c_str(), destination.c_str()) != 0) {
    return Fail(osError("rename", p.part, errno));
  }
  removeQuietly(p.record);
  return Ok();
}

}  // namespace

Result<void> Getter::ToFile(const Context& ctx, const std::string& address,
                            const std::string& destination, std::string_view sha256) const {
  return get(ctx, address, destination, sha256, nullptr, {});
}

Result<void> Getter::ToSealedFile(const Context& ctx, const std::string& address,
                                  const std::string& destination, const seal::Key& key,
                                  std::string_view name) const {
  return get(ctx, address, destination, {}, &key, name);
}

Result<void> Getter::get(const Context& ctx, const std::string& address,
                         const std::string& destination, std::string_view sha256,
                         const seal::Key* key, std::string_view name) const {
  if (key != nullptr && !sha256.empty()) return Fail("fetch: a checksum is for plain files");
  // A digest that cannot match would throw the whole download away at its end.
  if (!sha256.empty() && !validChecksum(sha256)) {
    return Fail(Errorf("fetch: the checksum %q is not 64 hexadecimal digits", sha256));
  }
  const paths p{destination + ".part", destination + ".part.json"};
  const std::string identity = Identity ? Identity(address) : address;

  std::int64_t held = 0;
  meta rec;
  if (auto kept = readMeta(p.record); kept && kept->URL == identity) {
    rec = std::move(*kept);
    held = key != nullptr ? seal::Resumable(p.part) : fileSize(p.part);
    // A sealed part from another key or bound to another name cannot be
    // continued: what came after it would finish a file that never opens.
    if (key != nullptr && held > 0 && !sealedPartOpens(p.part, *key, name)) {
      removeQuietly(p.part);
      held = 0;
    }
  } else {
    rec = meta{};
    rec.URL = identity;
    removeQuietly(p.part);
  }

  http::OutgoingRequest req;
  req.method = "GET";
  req.url = address;
  if (OnRequest) OnRequest(req);

  const std::string& validator = rec.ETag.empty() ? rec.LastModified : rec.ETag;
  // Without a range the answer, whatever its status, holds the file from its
  // first byte, so what the part held must not be kept in front of it.
  const bool ranged = held > 0 && !validator.empty();
  if (ranged) {
    req.header.Set("Range", Sprintf("bytes=%d-", held));
    req.header.Set("If-Range", validator);
  } else {
    held = 0;
  }

  auto resp = Client.Do(ctx, std::move(req));
  if (!resp) return Fail(resp.error());

  switch (resp->Status()) {
    case 200:
      rec.ETag = resp->Header().Get("ETag");
      rec.LastModified = resp->Header().Get("Last-Modified");
      rec.Total = resp->ContentLength() > 0 ? resp->ContentLength() : 0;
      held = 0;
      break;
    case 206: {
      auto cr = contentRange(resp->Header().Get("Content-Range"));
      std::int64_t first = cr ? cr->first : 0;
      if (!cr || first != held) {
        p.remove();
        return Fail(Errorf("server sent bytes from %d, wanted %d", first, held));
      }
      rec.Total = cr->size > 0 ? cr->size : 0;
      if (!ranged) {
        // This answer begins the part, so its validators are the ones to resume with.
        rec.ETag = resp->Header().Get("ETag");
        rec.LastModified = resp->Header().Get("Last-Modified");
      }
      break;
    }
    case 416: {
      if (rec.Total <= 0 || rec.Total != held) {
        p.remove();
        return Fail("range not satisfiable");
      }
      resp->Close();
      if (key != nullptr) {
        auto w = key->Resume(p.part, name);
        if (!w) return Fail(w.error());
        if (auto c = w->Close(); !c) return Fail(c.error());
      }
      return finish(p, destination, sha256);
    }
    default:
      return Fail(StatusError{address, resp->Status()}.AsError());
  }

  if (auto w = writeMeta(p.record, rec); !w) return Fail(w.error());

  const bool append = ranged && resp->Status() == 206;
  auto opened =
      key != nullptr ? openSealedSink(p.part, *key, name, append) : openPlainSink(p.part, append);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<sink> out = std::move(*opened);
  if (OnProgress) out = std::make_unique<counting>(std::move(out), held, rec.Total, OnProgress);

  auto copied = copyBody(ctx, *resp, *out);
  resp->Close();
  // A range that ends before the size the server told (bytes 100-199/1000)
  // is not the whole file: keep what came for the next call to resume,
  // rather than finish a short file that nothing would catch when sealed.
  if (copied && rec.Total > 0 && held + *copied < rec.Total) {
    copied = Fail(Errorf("download ended after %d of %d bytes", held + *copied, rec.Total));
  }
  if (!copied) {
    auto a = out->abort();
    if (!a) return Fail(Join({copied.error(), a.error()}));
    return Fail(copied.error());
  }
  if (auto d = out->done(); !d) return Fail(d.error());
  return finish(p, destination, sha256);
}

}  // namespace velkora::fetch
