/*
 * Turns the text of a feed into a Feed, and separately tests that a download is named with a
 * digest of the right length. parseFeed works from the outer object inwards, handing each nested
 * object to a reader that fills its part of the result. The first error ends the walk and no
 * partly filled Feed is returned. Absent and null members are skipped alike, so a missing value is
 * not an error here.
 */
#include "update/feed.h"

#include "base/format.h"
#include "json/json.h"
#include "text/encoding.h"

namespace velkora::update {

namespace {

using json::Json;

Error wrongType(std::string_view key, const Json& v, std::string_view want) {
  return Errorf("feed: %s is %s, want %s", key, json::KindOf(v), want);
}

// The member under `key` of `object` (any case), or nullptr when it is absent or null.
const Json* member(const Json& object, std::string_view key) {
  const Json* v = json::Find(object, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

// Writes to out only when a string is found; otherwise the field keeps the value it had.
Result<void> readText(const Json& object, std::string_view key, std::string& out) {
  const Json* v = member(object, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Fail(wrongType(key, *v, "string"));
  out = v->get<std::string>();
  return Ok();
}

Result<void> readInt(const Json& object, std::string_view key, std::int64_t& out) {
  const Json* v = member(object, key);
  if (v == nullptr) return Ok();
  auto n = json::ReadInt64(*v);
  // Wrapping with %w keeps the number reader's own error as the cause, with the key put in front.
  if (!n) return Fail(Errorf("feed: %s: %w", key, n.error()));
  out = *n;
  return Ok();
}

Result<void> requireObject(std::string_view key, const Json& v) {
  if (!v.is_object()) return Fail(wrongType(key, v, "object"));
  return Ok();
}

Result<void> readArtifact(const Json& object, Artifact& out) {
  if (auto r = readText(object, "url", out.URL); !r) return r;
  if (auto r = readText(object, "sha256", out.SHA256); !r) return r;
  if (auto r = readInt(object, "size", out.Size); !r) return r;
  return readText(object, "sig", out.Sig);
}

Result<void> readShell(const Json& object, Shell& out) {
  if (auto r = readText(object, "version", out.Version); !r) return r;
  const Json* artifacts = member(object, "artifacts");
  if (artifacts == nullptr) return Ok();
  if (auto r = requireObject("artifacts", *artifacts); !r) return r;
  for (const auto& [platform, value] : artifacts->items()) {
    // A platform set to null gets no entry, so it looks the same as one never listed.
    if (value.is_null()) continue;
    if (auto r = requireObject(platform, value); !r) return r;
    // A map's keys are taken as written; a later duplicate replaces the earlier one.
    Artifact a;
    if (auto r = readArtifact(value, a); !r) return r;
    out.Artifacts[platform] = std::move(a);
  }
  return Ok();
}

Result<void> readBundle(const Json& object, Bundle& out) {
  if (auto r = readText(object, "version", out.Version); !r) return r;
  if (auto r = readInt(object, "min_shell_api", out.MinShellAPI); !r) return r;
  // The bundle's download fields sit beside its version, so the same object is read again, into
  // the Artifact part of out.
  return readArtifact(object, out);
}

}  // namespace

Result<Feed> parseFeed(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  Feed feed;
  // A document that is just null gives a default Feed, while an array or a string is refused
  // below.
  if (doc->is_null()) return feed;
  if (auto r = requireObject("feed", *doc); !r) return Fail(r.error());
  if (auto r = readText(*doc, "variant", feed.Variant); !r) return Fail(r.error());
  if (const Json* shell = member(*doc, "shell")) {
    if (auto r = requireObject("shell", *shell); !r) return Fail(r.error());
    if (auto r = readShell(*shell, feed.Shell); !r) return Fail(r.error());
  }
  if (const Json* bundle = member(*doc, "bundle")) {
    if (auto r = requireObject("bundle", *bundle); !r) return Fail(r.error());
    if (auto r = readBundle(*bundle, feed.Bundle); !r) return Fail(r.error());
  }
  if (auto r = readText(*doc, "expires", feed.Expires); !r) return Fail(r.error());
  return feed;
}

Result<void> checksummed(std::string_view url, std::string_view sha256, std::int64_t,
                         std::string_view) {
  auto raw = text::HexDecode(sha256);
  // A SHA-256 digest is 32 bytes, or 64 hex digits: 62 digits decode to 31 bytes and are refused,
  // as is an empty text. Only the form is tested; nothing is hashed here.
  if (!raw || raw->size() != 32) return Fail(Errorf("the feed names %s with no sha256", url));
  return Ok();
}

}  // namespace velkora::update
