/*
 * Decodes a web-client manifest in three layers, each built on the one before. ParseManifest fills
 * a local Manifest and hands it out only once each field present has decoded, so a failure never
 * yields half a manifest. ReadManifest feeds it the file's bytes under a size cap, and manifestOf
 * turns a failure into empty fields for callers that need no reason.
 */
#include "update/manifest.h"

#include "base/format.h"
#include "json/json.h"

namespace velkora::update {

namespace {

// The member under `key`, or nullptr when it is absent or null.
const json::Json* member(const json::Json& object, std::string_view key) {
  // Folding null into absent lets each field keep its default: {"version":null} leaves Version
  // empty instead of failing as a non-string.
  const json::Json* v = json::Find(object, key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

}  // namespace

Result<Manifest> ParseManifest(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return Manifest{};
  if (!doc->is_object())
    return Fail("manifest is " + std::string(json::KindOf(*doc)) + ", not an object");
  Manifest m;
  if (const auto* v = member(*doc, "version")) {
    auto s = json::ReadString(*v);
    if (!s) return Fail(s.error());
    m.Version = std::move(*s);
  }
  if (const auto* v = member(*doc, "min_shell_api")) {
    auto n = json::ReadInt<std::int64_t>(*v);
    if (!n) return Fail(n.error());
    m.MinShellAPI = *n;
  }
  if (const auto* v = member(*doc, "variant")) {
    auto s = json::ReadString(*v);
    if (!s) return Fail(s.error());
    m.Variant = std::move(*s);
  }
  return m;
}

Result<Manifest> ReadManifest(const webapp::Tree& tree) {
  auto file = tree.OpenAtMost(kManifestName, kMaxManifestBytes);
  if (!file) {
    // Only the size refusal is reworded, with its cause kept attached; other open errors pass
    // through as they are.
    if (!file.error().Is(webapp::ErrTooLarge)) return Fail(file.error());
    return Fail(Error::Wrapping(Sprintf("%s: larger than a manifest may be (%d bytes at most)",
                                        kManifestName, kMaxManifestBytes),
                                {file.error()}));
  }
  auto m = ParseManifest(file->Bytes());
  if (!m) return Fail(Errorf("%s: %w", kManifestName, m.error()));
  return m;
}

Manifest manifestOf(const webapp::Tree& tree) {
  auto m = ReadManifest(tree);
  return m ? std::move(*m) : Manifest{};
}

}  // namespace velkora::update
