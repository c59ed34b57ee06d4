// The proxy's start-up: the data key made ready, a sign-in whose kept data was
// lost with its key ended, and the one-time sealing of kept videos that an
// earlier version wrote in plain.
#include "proxy/startup.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "auth/marks.h"
#include "auth/tokens.h"
#include "base/format.h"
#include "json/json.h"
#include "keychain/keychain.h"
#include "logging/logger.h"
#include "proxy/endings.h"
#include "proxy/proxy.h"
#include "seal/file.h"
#include "store/records.h"
#include "store/store.h"

namespace velkora::proxy {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSealedSetting = "seal.videos";
// Where an earlier version noted the sign-ins that the keychain's entry may
// still hold though they were ended here: a list of their refresh tokens'
// digests (and "*", which names none and is passed over). Read once, then
// cleared: the sign-ins' files record endings now.
constexpr std::string_view kEndHeldSetting = "signin.end-held";

std::string digestOf(std::string_view refresh) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int len = 0;
  if (EVP_Digest(refresh.data(), refresh.size(), d.data(), &len, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 0xf];
  }
  return out;
}

std::vector<std::string> notedList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto at = text.find(',');
    if (std::string_view one = text.substr(0, at); !one.empty()) out.emplace_back(one);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Unfinished downloads, their resume records and the sealed-file writers'
// temporary files: deleted, never sealed.
bool leftover(std::string_view name) {
  if (endsWith(name, ".part") || endsWith(name, ".part.json")) return true;
  return name.size() >= 5 && name.front() == '.' && endsWith(name, ".tmp");
}

bool missing(const fs::path& p) {
  std::error_code ec;
  return !fs::exists(fs::symlink_status(p, ec)) && !ec;
}

Error fsError(std::string_view what, const fs::path& p, const std::error_code& ec) {
  return Error(std::string(what) + " " + p.string() + ": " + ec.message());
}

struct walker {
  const seal::Key& key;
  fs::path root;
  const Context& ctx;
  int sealed = 0;

  // One folder, its entries in lexical order, depth first.
  Result<void> folder(const fs::path& dir, const std::string& rel) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) return Ok();
      return Fail(fsError("reading", dir, ec));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    if (ec) return Fail(fsError("reading", dir, ec));
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename().string() < b.path().filename().string();
    });
    for (const auto& e : entries) {
      if (auto done = ctx.Check(); !done) return done;
      if (auto r = entry(e.path(), rel); !r) {
        if (missing(e.path())) continue;  // gone while the walk ran
        return r;
      }
    }
    return Ok();
  }

  Result<void> entry(const fs::path& p, const std::string& relDir) {
    const std::string name = p.filename().string();
    const std::string rel = relDir.empty() ? name : relDir + "/" + name;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec) return Fail(fsError("reading", p, ec));
    if (fs::is_directory(st)) return folder(p, rel);
    if (leftover(name)) {
      if (!fs::remove(p, ec) && ec) return Fail(fsError("deleting", p, ec));
      return Ok();
    }
    // Links and special files are not ours: a link could point outside the
    // folder, and reading a pipe would wait for ever.
    if (!fs::is_regular_file(st)) return Ok();
    if (relDir.empty()) return Ok();  // directly in the folder: no video's file
    // Only the files sealed now count: one sealed by an earlier, stopped pass
    // is left as it is.
    auto already = seal::IsSealedFile(p.string());
    if (!already) return Fail(already.error());
    if (*already) return Ok();
    if (auto r = key.SealFileInPlace(p.string(), rel, ctx.Token()); !r) return r;
    ++sealed;
    return Ok();
  }
};

// The walk itself was stopped by the app's close; a close before it began
// stopped nothing worth a word.
const Error errWalkStopped("the walk of the kept videos stopped");

// A lost key found after the proxy has gone: nothing is left to record its
// sign-in's ending, so the store keeps the loss for the next start.
const Error errNobodyToRecord("the proxy that records a lost key's sign-in has stopped");

}  // namespace

// A lost data key ends the sign-in whose things it sealed. The store forgets
// the loss as it wipes (the check value goes with the rows), so the ending
// is recorded before that, in what a later start reads without the old key:
// the sign-in's file goes, and the entry that names it then reads as ended
// here. No record of its own is needed.
struct Proxy::lostKeyRecord {
  std::shared_ptr<auth::Tokens> tokens;
  // One caller of the lost-key steps at a time (lostKeyAfterSettling);
  // taken before the store's key lock, never under it.
  std::mutex steps;
  // Guards what follows; taken under the store's key lock (record).
  std::mutex mu;
  // The files of the sign-ins held here when the run began: only their
  // things can be sealed under a key that a settling finds lost (a key
  // settled once is never lost later in the run), and a sign-in made since
  // is not the loss's to end. Absent when the folder could not be listed
  // then: every file there at the loss goes.
  std::optional<std::vector<std::string>> files;
  // The sign-in held at the start, once the tokens have read it.
  std::optional<std::uint64_t> signIn;
  bool seen = false;   // a settling found the key lost
  bool acted = false;  // the steps of a loss the store has not forgotten ran
  // Starts the lost-key steps once the settling that found the loss has
  // let the key go, so that the sign-in does not stay held without its file
  // until the proxy's next settling. Absent during Startup, which runs them
  // itself once it knows the sign-in held.
  std::function<void()> then;

  // Called by the store with its key lock held: it asks nothing of the store
  // or the keychain, only of the sign-ins' files.
  Result<void> record() {
    std::scoped_lock lock(mu);
    seen = true;
    const std::shared_ptr<auth::Marks>& marks = tokens->Marks;
    // Without a durable keychain the files record nothing.
    if (marks == nullptr || tokens->Keys == nullptr || !tokens->Keys->Durable()) {
      if (then) then();
      return Ok();
    }
    // The sign-in held is told first, so that it is ending, not held without
    // its file.
    if (signIn) (void)tokens->Unmark(*signIn);
    std::vector<std::string> ids;
    if (files) {
      ids = *files;
    } else if (auto all = marks->All(); all) {
      ids = std::move(*all);
    } else {
      return Fail(Errorf("listing the sign-ins' files: %w", all.error()));
    }
    std::vector<Error> errs;
    std::vector<std::string> left;
    for (const std::string& id : ids) {
      if (auto r = marks->Remove(id); !r) {
        errs.push_back(r.error());
        left.push_back(id);
      }
    }
    files = std::move(left);
    if (then) then();
    if (!errs.empty()) return Fail(Join(std::move(errs)));
    return Ok();
  }
};

void Latch::Close() {
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Latch::Closed() {
  std::scoped_lock lock(mu_);
  return closed_;
}

Result<void> Latch::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  std::stop_token token = ctx.Token();
  const auto pred = [this] { return closed_; };
  if (auto deadline = ctx.Deadline()) {
    cv_.wait_until(lock, token, *deadline, pred);
  } else {
    cv_.wait(lock, token, pred);
  }
  if (closed_) return Ok();
  if (auto err = ctx.Err()) return Fail(*err);
  return Fail(ErrDeadlineExceeded);
}

std::int64_t dirSize(const std::string& dir) {
  if (dir.empty()) return 0;
  std::error_code ec;
  std::int64_t total = 0;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    if (sec || fs::is_directory(st)) continue;
    if (fs::is_symlink(st)) {
      // The link itself, never what it points at.
      continue;
    }
    const auto size = it->file_size(sec);
    if (!sec) total += static_cast<std::int64_t>(size);
  }
  return total;
}

bool Proxy::background(std::function<void(const Context&)> fn) {
  std::scoped_lock lock(tasksMu_);
  if (tasksClosed_) return false;
  // The tasks that have ended are joined as the next one starts, so that a
  // long run does not gather threads; each is past its last step already.
  std::erase_if(tasks_, [](const task& t) { return t.ended->load(); });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(task{.thread = std::jthread([this, ended, fn = std::move(fn)] {
                          (void)logging::RunCaught(log(), "proxy task", [&] { fn(life_); });
                          ended->store(true);
                        }),
                        .ended = ended});
  return true;
}

void Proxy::Startup(const Context& ctx, bool durable) {
  durable_ = durable;
  lostRecord_ = std::make_shared<lostKeyRecord>();
  lostRecord_->tokens = Tokens;
  if (Tokens->Marks != nullptr) {
    if (auto all = Tokens->Marks->All()) lostRecord_->files = std::move(*all);
  }
  Store->BeforeForgettingALostKey([record = std::weak_ptr<lostKeyRecord>(lostRecord_)] {
    const std::shared_ptr<lostKeyRecord> r = record.lock();
    if (!r) return Result<void>(Fail(errNobodyToRecord));
    return r->record();
  });
  if (auto u = Store->Unlock(ctx); !u) {
    log().Warn("the data key is not available yet", {{"err", u.error()}});
    keyPending_ = true;
  }
  // Before the tokens first read their entry: an earlier version's list of
  // sign-ins to end may name the sign-in of an earlier version's entry.
  Tokens->EarlierEndingsRead = [known = legacyKnown_] { return known->load(); };
  loadUnkept();
  // Before the tokens first read their entry: a pair the keychain did not
  // take by the last close goes back to its sign-in, whose file the read
  // then keeps.
  settleHeld(ctx);
  const std::uint64_t signIn = Tokens->SignIn();
  {
    std::scoped_lock lock(lostRecord_->mu);
    lostRecord_->signIn = signIn;
  }
  lostKeyAfterSettling(ctx, durable);
  {
    // From now on a settling of any caller (a task's, a page's) may find the
    // loss: the steps follow on a task of their own, since they take the
    // wipe lock and the store's key, which that settling holds.
    std::scoped_lock lock(lostRecord_->mu);
    lostRecord_->then = [this] {
      (void)background([this](const Context& bg) { lostKeyAfterSettling(bg, durable_); });
    };
  }
  loadUnkept();
  settleEndings();
  // Once an entry it was held over is kept to be ended, the keychain may
  // take it: its record goes.
  settleHeld(ctx);

  auto latch = std::make_shared<Latch>();
  sealing = latch;
  background([this, latch](const Context& bg) {
    // The latch closes however the sealing ended, so that no video waits on it for ever.
    (void)logging::RunCaught(log(), "sealing the kept videos", [&] {
      if (auto r = sealKeptVideos(bg); !r) {
        if (bg.Done()) {
          if (r.error().Is(errWalkStopped)) {
            log().Info(
                "the sealing of kept videos stopped with the app; it goes on at the next start");
          }
        } else {
          log().Error("sealing the kept videos", {{"err", r.error()}});
        }
      }
    });
    latch->Close();
  });
}

void Proxy::Settle(const Context& ctx, bool onRequest) {
  // The keychain may hang on either: a request's settling leaves them to a
  // task, which the probe's tick does not wait for either.
  const auto device = [this](const Context& c) {
    findKeychain();
    (void)Store->Settle(c);
  };
  if (!onRequest) {
    device(ctx);
  } else if (!deviceSettling_.exchange(true)) {
    if (!background([this, device](const Context& bg) {
          device(bg);
          deviceSettling_ = false;
        })) {
      deviceSettling_ = false;
    }
  }
  const bool knownBefore = Tokens->Known();
  // An earlier version's list of sign-ins to end, unread so far, goes
  // before the entry it may name.
  loadUnkept(ctx.Deadline());
  (void)Tokens->Settle();
  settleLateKeyFirst(ctx);
  keepUnkeptAgain(ctx);
  settleHeld(ctx);
  settleEndings();
  settleHeld(ctx);
  // A replay that waited for the keychain goes once it has answered, and one
  // of sign-ins to end that only this run keeps at every tick until they
  // have gone: nothing after the run ends them.
  if (Tokens->Known() && Online->Is() &&
      (replayOwed_.exchange(false) || !knownBefore || endsForTheRun())) {
    background([this](const Context& bg) { RevokePending(bg); });
  }
}

void Proxy::findKeychain() {
  const auto& keys = Tokens->Keys;
  if (keys == nullptr || keys->Durable()) return;
  keychain::Keychain::Moved moved = keys->Reprobe();
  // Two settlings at once may both look: the one that made the move acts on it.
  if (!moved.durable || !moved.mine) return;
  durable_ = true;
  log().Info("the keychain answers now; what this run kept in memory is kept in it");
  // What the move replaced there is a sign-in that this run's own replaced:
  // it lives on the platform until it is ended.
  const std::string base = Base ? Base() : std::string();
  for (const auto& [name, old] : moved.displaced) {
    if (name != Tokens->Account && !name.starts_with(Tokens->Account + ".to-end")) continue;
    auto doc = json::Parse(old);
    if (!doc || !doc->is_object()) continue;
    auto text = [&](const char* key) {
      const json::Json* v = json::Find(*doc, key);
      return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
    };
    // An entry of this version names the address its sign-in was made under.
    const std::string at = text("base").empty() && name == Tokens->Account ? base : text("base");
    KeepToEnd(at, auth::Held{.Access = text("access"), .Refresh = text("refresh")});
  }
  Tokens->Moved();
  loadUnkept();
}

void Proxy::settleEndings() {
  const Context bg = Context::Background();
  std::optional<store::Revoke> kept;
  std::vector<store::Revoke> ended;
  {
    std::unique_lock turn(wipeLock());
    if (Tokens->Keys == nullptr || !Tokens->Known()) return;
    const bool durable = Tokens->Keys->Durable();

    // An entry whose sign-in was ended here (its file is gone): kept to be
    // ended once, then taken out of the keychain once it is kept where a
    // later start finds it (until then the entry is its record). What its
    // person kept goes below, with nobody signed in.
    if (std::optional<auth::Ended> found = Tokens->EndedHere()) {
      store::Revoke rv{.ID = 0,
                       .Base = found->Base,
                       .Refresh = found->Pair.Refresh,
                       .Access = found->Pair.Access};
      // One this run ended on the platform already has nothing left to end.
      const bool over = endedThere(rv.Refresh);
      if (!over && !rv.Base.empty() && !keptAs(rv.Refresh)) {
        log().Warn(
            "a sign-in that was ended on this computer was still in the keychain; it is ended");
        ended.push_back(keepToEnd(rv));
      }
      if (over || rv.Base.empty() || keptForGood(rv.Refresh)) Tokens->EndedKept(found->ID);
    }

    const std::string refresh = Tokens->RefreshToken();
    const auto unkeptHas = [this](const std::string& r) {
      const std::vector<store::Revoke> all = unkept();
      return std::any_of(all.begin(), all.end(),
                         [&](const store::Revoke& rv) { return rv.Refresh == r; });
    };
    // An earlier version noted, by its digest, a sign-in it could not take
    // out of the keychain. Spent by this start, which could act on it.
    bool noted = false;
    if (durable) {
      if (auto m = Store->Setting(bg, kEndHeldSetting); m && !m->empty()) {
        const std::vector<std::string> list = notedList(*m);
        noted = !refresh.empty() &&
                std::find(list.begin(), list.end(), digestOf(refresh)) != list.end();
        if (auto d = Store->SetSetting(bg, kEndHeldSetting, ""); !d) {
          log().Warn("clearing the note of a sign-in to end", {{"err", d.error()}});
        }
      }
    }
    const bool lost = lostFor_ && Tokens->SignIn() == *lostFor_;
    lostFor_.reset();
    if (!refresh.empty() && (noted || lost || keptForGood(refresh) || unkeptHas(refresh))) {
      // A sign-in that was to be ended is never current again: its ending
      // was cut short (a kill, a keychain that did not take the change), or
      // its data key was lost. It is ended as a sign-out ends it, before
      // anything of it is served.
      if (!lost)
        log().Warn("the sign-in held had been ended on this computer; signed out and wiped");
      kept = endHeld(turn).kept;
    }

    if (durable && !Store->WipeOwed() && !Tokens->SignedIn() && Tokens->RefreshToken().empty()) {
      // Nobody is signed in, so nothing of a person is served: what an ending
      // cut short left behind is forgotten first.
      auto any = Store->HoldsAnything(bg);
      if (any && *any) {
        log().Warn("what a person kept was left here with nobody signed in; forgetting it");
        (void)wipe(turn);
      }
    }
  }
  for (store::Revoke& rv : ended) endLater(std::move(rv));
  if (kept) endLater(*kept);
}

void Proxy::lostKeyAfterSettling(const Context& ctx, bool durable) {
  if (!lostRecord_) {
    if (const store::LostFacts lost = Store->Lost(); lost.lost) {
      lostKey(ctx, durable, lost.rows, true);
    }
    return;
  }
  std::scoped_lock turn(lostRecord_->steps);
  if (const store::LostFacts lost = Store->Lost(); lost.lost) {
    {
      std::scoped_lock lock(lostRecord_->mu);
      lostRecord_->acted = true;
    }
    lostKey(ctx, durable, lost.rows, true);
    return;
  }
  {
    // Found lost, but not forgotten: the store refused a step (its files or
    // the sign-in's could not be written). The sign-in ends for the run all
    // the same; the store, without a key, reads and sends nothing meanwhile.
    std::scoped_lock lock(lostRecord_->mu);
    if (!lostRecord_->seen || lostRecord_->acted) return;
    lostRecord_->acted = true;
  }
  lostKey(ctx, durable, false, false);
}

void Proxy::lostKey(const Context&, bool durable, bool rows, bool forgotten) {
  const std::int64_t videoBytes = dirSize(VideoDir);
  // The settling has deleted the rows already; the wipe's own steps end the
  // sign-in and its calls first, then delete what a request of that sign-in
  // kept since the settling (a late settling runs while requests do), and
  // forget the videos and the download jobs. Only the sign-in held at the
  // start: one made since kept nothing of the lost data.
  std::optional<std::uint64_t> signIn;
  if (lostRecord_) {
    std::scoped_lock lock(lostRecord_->mu);
    signIn = lostRecord_->signIn;
  }
  std::optional<store::Revoke> kept;
  {
    std::unique_lock turn(wipeLock());
    if (signIn && Tokens->SignIn() == *signIn) {
      if (Tokens->Known()) {
        kept = endHeld(turn).kept;
      } else {
        // The keychain has not answered for the sign-in: it is ended once
        // it has, if it is still the one held.
        lostFor_ = *signIn;
        forgetVideos();
        jobs.forget();
      }
    }
  }
  if (kept) endLater(*kept);
  if (!forgotten) {
    log().Warn(
        "what this app kept could not be read with this computer's data key, and the loss could "
        "not be recorded yet; signed out, and what it kept stays closed until it can be");
    return;
  }
  if (durable && (rows || videoBytes > 0)) dataReset = true;
  if (durable) {
    log().Warn(
        "what this app kept could not be read with this computer's data key; signed out and "
        "wiped");
  } else {
    // The expected end of every run without a keychain: its key lived in memory only.
    log().Warn(
        "the data key could not be kept because no keychain answered, so what this app kept "
        "in its last run could not be read; signed out and wiped");
  }
}

void Proxy::settleLateKey(const Context& ctx) {
  if (!keyPending_.load()) return;
  if (auto u = Store->Unlock(ctx); u) keyPending_ = false;
  lostKeyAfterSettling(ctx, durable_);
}

bool Proxy::settleLateKeyFirst(const Context& ctx) {
  if (!keyPending_.load()) return true;
  // One at a time, and the next waits for the endings of the first: none is
  // served with the key before they have gone. It waits at most the
  // keychain's bound (or its own deadline): the first may be waiting for a
  // keychain that hangs.
  auto until =
      std::chrono::steady_clock::now() + (Tokens->Keys ? Tokens->Keys->Bound() : keychain::kBound);
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  std::unique_lock lock(lateKeyMu_, until);
  if (!lock.owns_lock()) return !keyPending_.load();
  if (!keyPending_.load()) return true;
  settleLateKey(ctx);
  if (!keyPending_.load()) {
    settleHeld(ctx);
    settleEndings();
  }
  return true;
}

Result<void> Proxy::videosSealed(const Context& ctx) {
  if (!sealing) return Ok();
  return sealing->Wait(ctx);
}

Result<void> Proxy::sealKeptVideos(const Context& ctx) {
  if (VideoDir.empty()) return Ok();
  auto done = Store->Setting(ctx, kSealedSetting);
  if (!done) return Fail(done.error());
  if (*done == "1") return Ok();
  const auto start = std::chrono::steady_clock::now();
  int count = 0;
  std::error_code ec;
  if (fs::exists(fs::path(VideoDir), ec)) {
    auto key = Store->DataKey(ctx);
    if (!key) return Fail(key.error());
    walker walk{.key = *key, .root = VideoDir, .ctx = ctx};
    if (auto r = walk.folder(VideoDir, ""); !r) {
      if (ctx.Done()) return Fail(Error::Wrapping(r.error().Text(), {r.error(), errWalkStopped}));
      return Fail(r.error());
    }
    count = walk.sealed;
  }
  if (count > 0) {
    const auto took =
        std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log().Info("kept videos sealed",
               {{"files", count}, {"took", std::to_string(took.count()) + "ms"}});
  }
  return Store->SetSetting(ctx, kSealedSetting, "1");
}

}  // namespace velkora::proxy
