// A pair of the sign-in held that the keychain did not take by the close: a
// renewal's, or a new sign-in's, whose write the keychain refused until then
// or answered only after it. The platform may have retired the pair the
// keychain holds in its place, so this one is the sign-in's only live pair:
// it is kept by the close as that sign-in's, in the store and sealed with the
// data key, and handed back to the tokens at the next start. It is ended only
// once its sign-in has ended here, and its record goes once the keychain
// holds it. While nobody is signed in, nothing of it stays.
#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "auth/tokens.h"
#include "json/json.h"
#include "keychain/keychain.h"
#include "logging/logger.h"
#include "proxy/endings.h"
#include "proxy/proxy.h"
#include "seal/key.h"
#include "store/records.h"
#include "store/store.h"
#include "text/encoding.h"

namespace velkora::proxy {

namespace {

// One record at most: a single sign-in is held at a time. Not a person's
// setting, which every wipe deletes: a wipe renews the data key, and the
// record sealed under the old one does not open afterwards.
constexpr std::string_view kHeldSetting = "signin.held";
// Binds the sealed record to its place.
constexpr std::string_view kHeldAD = "settings\x1fsignin.held";

std::string textMember(const json::Json& doc, std::string_view key) {
  const json::Json* v = json::Find(doc, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

void Proxy::keepHeldAtClose() {
  std::optional<heldPair> held;
  {
    std::scoped_lock lock(unkeptMu_);
    held = std::exchange(heldAtClose_, std::nullopt);
  }
  if (!held) return;
  const Context bg = Context::Background();
  // Only with the data key settled and a keychain that keeps it: the close
  // asks nothing of the keychain.
  Result<void> kept = Fail(Error("the data key is not settled"));
  if (!keyPending_.load() && !Store->WipeOwed() && Tokens->Keys != nullptr &&
      Tokens->Keys->Durable()) {
    if (auto key = Store->DataKey(bg); key) {
      json::Json doc = json::Json::object();
      doc["id"] = held->id;
      doc["base"] = held->base;
      doc["refresh"] = held->refresh;
      doc["access"] = held->access;
      doc["over"] = held->over;
      const std::string plain = json::Write(doc);
      const seal::Bytes sealed = key->Seal(
          kHeldAD, std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
      kept = Store->SetSetting(bg, kHeldSetting, text::Base64Encode(sealed));
    } else {
      kept = Fail(key.error());
    }
  }
  if (kept) {
    log().Info(
        "the keychain did not take the sign-in's last pair by the close; it is kept with "
        "the sign-in for the next start");
    return;
  }
  // Nothing here holds it at the next start: it is ended as one that nothing
  // keeps.
  log().Warn("the sign-in's last pair could not be kept for the next start; it is ended",
             {{"err", kept.error()}});
  std::scoped_lock lock(unkeptMu_);
  if (std::none_of(unkept_.begin(), unkept_.end(),
                   [&](const unkeptOne& u) { return u.rv.Refresh == held->refresh; })) {
    unkept_.push_back(unkeptOne{
        .rv =
            store::Revoke{
                .ID = 0, .Base = held->base, .Refresh = held->refresh, .Access = held->access},
        .slot = -1});
  }
}

void Proxy::settleHeld(const Context&) {
  // The record is sealed under the durable keychain's data key: a run whose
  // key is not settled, or lives in memory, cannot read it and leaves it.
  if (keyPending_.load() || Tokens->Keys == nullptr || !Tokens->Keys->Durable()) return;
  const Context bg = Context::Background();
  auto text = Store->Setting(bg, kHeldSetting);
  if (!text || text->empty()) return;
  auto key = Store->DataKey(bg);
  if (!key) return;
  const auto drop = [&] {
    if (auto d = Store->SetSetting(bg, kHeldSetting, ""); !d) {
      log().Warn("clearing the record of a pair kept at the close", {{"err", d.error()}});
    }
  };
  std::optional<json::Json> doc;
  if (auto raw = text::Base64Decode(*text); raw) {
    if (auto opened = key->Open(kHeldAD, *raw); opened) {
      auto parsed = json::Parse(
          std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
      if (parsed) doc = std::move(*parsed);
    }
  }
  if (!doc || !doc->is_object()) {
    // Sealed under a key that a wipe has renewed since: its sign-in ended
    // with that wipe.
    log().Warn("a pair kept at the close does not open with the data key; it is dropped");
    drop();
    return;
  }
  const std::string base = textMember(*doc, "base");
  const auth::Held pair{.Access = textMember(*doc, "access"),
                        .Refresh = textMember(*doc, "refresh"),
                        .ID = textMember(*doc, "id"),
                        .Over = textMember(*doc, "over"),
                        .Base = base};
  if (pair.Refresh.empty()) {
    drop();
    return;
  }
  // One kept to be ended (its sign-out was cut short), or ended already, is
  // never held again.
  auth::Adopted how = auth::Adopted::Ended;
  if (!keptAs(pair.Refresh) && !endedThere(pair.Refresh)) how = Tokens->Adopt(pair);
  switch (how) {
    case auth::Adopted::NotKnown:
    case auth::Adopted::Held:
      return;
    case auth::Adopted::Kept:
      drop();
      return;
    case auth::Adopted::Ended:
      break;
  }
  std::optional<store::Revoke> ended;
  const bool over = endedThere(pair.Refresh);
  if (!over && !base.empty() && !keptAs(pair.Refresh)) {
    log().Warn("a pair kept at the close belongs to a sign-in that has ended; it is ended");
    ended = keepToEnd(
        store::Revoke{.ID = 0, .Base = base, .Refresh = pair.Refresh, .Access = pair.Access});
  }
  // The record goes once the ending is kept where a later start finds it.
  if (over || base.empty() || keptForGood(pair.Refresh)) drop();
  if (ended) endLater(std::move(*ended));
}

}  // namespace velkora::proxy
