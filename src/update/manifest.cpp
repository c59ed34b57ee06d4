#include "update/manifest.h"

#include "json/json.h"

namespace velkora::update {

namespace {

// The member under `key`, or nullptr when it is absent or null.
const json::Json* member(const json::Json& object, std::string_view key) {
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

Manifest manifestOf(const webapp::Tree& tree) {
  auto text = tree.ReadFile(kManifestName);
  if (!text) return {};
  auto m = ParseManifest(*text);
  return m ? std::move(*m) : Manifest{};
}

}  // namespace velkora::update
