// The offline-first proxy: the one HTTP handler behind the web view. It guards
// the app's origin, hands each request to the local routes, the token routes,
// the platform or the web client's files, and on the road to the platform adds
// the sign-in, keeps what will be needed offline and answers from it when the
// platform cannot be reached.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gate.h"
#include "http/handler.h"
#include "json/json_fwd.h"
#include "outbox/outbox.h"
#include "proxy/downloads.h"
#include "proxy/online.h"
#include "proxy/video.h"

namespace velkora::auth {
class Tokens;
struct Held;
struct Renewed;
struct Taken;
}  // namespace velkora::auth
namespace velkora::http {
class Client;
class Mux;
class Response;
struct URI;
}  // namespace velkora::http
namespace velkora::logging {
class Logger;
}
namespace velkora::store {
class Store;
struct Revoke;
struct TheoryQuestion;
struct TheoryAnswer;
}  // namespace velkora::store

namespace velkora::proxy {

// The error of an in-process call that the platform could not answer.
extern const Error errYoureOffline;

// "the server did not answer": a platform's answer that neither ends a
// sign-in nor says that it is already over, or a renewal that cannot be read.
extern const Error errNoAnswer;

// "the sign-in this was sent under has ended": a platform request whose
// sign-in a wipe or a new sign-in replaced; it fails as a 401 would.
extern const Error errSignInEnded;

// What a write that would keep a person's things is told while nobody is
// signed in.
inline constexpr std::string_view kNotSignedInText = "Not signed in on this device.";

// What a sign-in is told while the last person's things cannot be forgotten
// because the store refuses writes: nothing of the new sign-in is kept.
inline constexpr std::string_view kStorageRefusesText =
    "This computer's storage refuses writes, so what the last person kept here cannot be "
    "forgotten yet. Free some space on the disk, or make it writable again, then sign in again.";
// What a sign-in is told while the keychain has not answered for the sign-in
// it would replace: nothing of the new sign-in is kept.
// What a request is told while the data key's look-up, on its way for
// another request, waits for a keychain that does not answer.
inline constexpr std::string_view kKeyLateText =
    "This computer's keychain is not answering, so what is kept here cannot be opened yet. "
    "If your keyring is locked, unlock it; then try again.";
inline constexpr std::string_view kKeychainSilentText =
    "This computer's keychain is not answering, so the sign-in kept here cannot be checked yet. "
    "If your keyring is locked, unlock it; then sign in again.";
// What a sign-in is told when this computer cannot note it (its storage
// refuses even a new empty file): nothing of it is kept.
inline constexpr std::string_view kSignInUnkeptText =
    "This computer's storage refuses writes, so the sign-in cannot be kept here. Free some space "
    "on the disk, or make it writable again, then sign in again.";
// What a sign-out is told while the keychain has not answered for the
// sign-in held: nothing is ended or forgotten.
inline constexpr std::string_view kSignOutKeychainSilentText =
    "This computer's keychain is not answering, so signing out cannot be completed yet. If your "
    "keyring is locked, unlock it; then sign out again.";
// What a sign-out is told when nothing on this computer could record it.
inline constexpr std::string_view kSignOutUnrecordedText =
    "You're signed out for now, but this computer's storage refuses writes, so the sign-out "
    "could not be completed here: you may be signed in again when the app next starts. Free some "
    "space on the disk, or make it writable again, then sign out again.";
// What a sign-out is told when the person's things could not be forgotten yet.
inline constexpr std::string_view kSignedOutClosedText =
    "You're signed out. What you kept here could not be forgotten yet, because this computer's "
    "storage refuses writes; it stays closed to everyone and is forgotten once the disk takes "
    "writes again.";

// What a sign-out is told when the sign-in could be ended only on this
// computer, and what would end it on the server lasts only as long as the
// app: its keychain lives in memory, so a later start knows nothing of it.
inline constexpr std::string_view kSignOutForTheRunText =
    "You're signed out on this computer, but the sign-out could not be completed: no keychain "
    "answers on this computer, so the sign-in can be ended on the server only while the app "
    "stays open. Keep the app open until it is back online; if it closes before then, the "
    "sign-in is not ended on the server.";

class Latch;  // startup.h

// The mark that a request's context carries when `call` made it.
struct ownCall {
  bool value = true;
};

// A write of a school page that may have to wait in the outbox: its kind, its
// dedupe key and how a newer body joins one still waiting.
struct schoolWrite {
  std::string kind;
  std::string dedupe;
  outbox::Merge merge;  // empty: the newer body replaces the older
};

// Whether the request is a school write, and which.
std::optional<schoolWrite> schoolWriteOf(std::string_view method, std::string_view path,
                                         std::string_view body);
// The body to send: a school message gets its client key.
std::string withMessageKey(std::string_view method, std::string_view path, std::string body);

struct Hooks;
struct School;
struct jsonAnswer;
struct schoolRefusal;
struct positionJSON;

class Proxy final : public http::Handler {
 public:
  // Filled by the shell before the first request and never changed afterwards.
  std::function<std::string()> Base;  // no trailing "/"; "" while no school is chosen
  std::shared_ptr<const http::Client> Client;
  std::shared_ptr<auth::Tokens> Tokens;
  store::Store* Store = nullptr;
  outbox::Outbox* Outbox = nullptr;
  std::shared_ptr<proxy::Online> Online;
  std::string Device;
  std::shared_ptr<http::Handler> App;
  std::shared_ptr<http::Handler> Local;
  std::string VideoDir;
  std::function<void()> Wiped;  // may be absent
  std::shared_ptr<logging::Logger> Log;

  Proxy();
  ~Proxy() override;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  // Ends the proxy's work for good, whoever still holds it: requests on the
  // way are cancelled and waited for, later ones are answered 503, and every
  // background task (the sealing of kept videos, ending sign-ins, downloads
  // for offline use, video downloads) is cancelled and joined. The shell
  // calls it before it closes what the proxy uses; calling it again does
  // nothing. Never call it from a request or a task of the proxy.
  void Stop();
  // Ends the proxy's life without waiting: the requests and tasks on their
  // way are cancelled (a sign-out's ending on the platform among them) and
  // Stop waits for them later. Any thread may call it, the window's too.
  void EndLife();

  // The outbox's sender: the forwarding road without keeping or rewriting.
  Result<outbox::Reply> Send(const Context& ctx, std::string_view method, std::string_view path,
                             std::string_view body);

  // The proxy's own start-up, on the start-up thread before the window opens:
  // settles the data key, ends a sign-in whose kept data was lost with its key,
  // and starts the one-time sealing of kept videos. Never fails. `durable`:
  // the credential store keeps its entries beyond this run.
  void Startup(const Context& ctx, bool durable);
  // Ends on the platform, oldest first, the sign-ins kept to be ended later;
  // stops at the first that cannot be ended yet.
  void RevokePending(const Context& ctx);
  // Keeps a sign-in's pair to end on the platform and ends it when the line
  // allows: the tokens' Orphaned, for a renewal that came back after its
  // sign-in had ended.
  void KeepToEnd(const std::string& base, const auth::Held& pair);
  // The tokens' Unkept: a pair the keychain did not take by the close. One
  // of the sign-in held (its ID names its file) is kept by this run's close
  // as that sign-in's, for the next start to hand back (held.cpp); one that
  // nothing here will hold at the next start is ended by the close on the
  // platform, or kept to be ended. It asks nothing of the keychain.
  void KeepAtClose(const std::string& base, const auth::Held& pair);
  // The outbox's after-send hook: the platform's marks of delivered answers
  // replace the ones made on this computer. It runs before the outbox lets go
  // of the item, and again when a kill in between has it sent again: every
  // step it takes comes out the same however often it runs for one item.
  void OnSent(const outbox::Item& item, std::string_view reply);

  // On every tick until ctx ends: settles what an earlier step left owed
  // (Settle), and checks reachability while the line is down.
  void Probe(const Context& ctx, std::chrono::milliseconds interval);
  // Tries again what a failed step left owed: a keychain that opened
  // memory-only is looked for again, the sign-in's entry is read or kept,
  // the store finishes an owed wipe or key promotion, a data key that could
  // not be settled is settled, sign-ins to end that could not be kept are
  // kept, and an ending found on the way (an entry whose sign-in was ended
  // here, a lost key's sign-in) is carried out. At start, at every probe
  // tick, and before a sign-in is kept.
  // `onRequest`: the settling of a request (a sign-in), which waits neither
  // for the look-up of a memory-only keychain nor for the store's owed
  // keychain calls: those go on a task of their own, one at a time.
  void Settle(const Context& ctx, bool onRequest = false);
  // One check: the platform's site document answers 200 with JSON.
  bool Reachable(const Context& ctx);

  // The /_desktop/ route table (local.cpp), built once at start; a route that
  // does not register is an error.
  Result<std::shared_ptr<http::Handler>> LocalHandler(Hooks hooks);
  // The route rows of theory answers, kept videos and the school choice.
  void TheoryRoutes(http::Mux& m);
  void VideoRoutes(http::Mux& m);
  void SchoolRoutes(http::Mux& m, const http::URI& finder);
  // The chosen school, none while none is chosen (school.cpp); read afresh on
  // every call, from any thread.
  std::optional<School> SchoolOf(const Context& ctx);
  // Starts a download for offline use in the background and gives its key at
  // once; the count is the web client's (0 when it sent none). The download
  // is the sign-in's that `asked` went under (its sentUnder; without one, the
  // sign-in held now): when that is not the sign-in held as it starts, or
  // nobody is signed in on it, nothing starts, no job is listed and the key
  // is "".
  std::string StartDownload(std::string_view kind, std::int64_t id, int count,
                            const Context& asked = Context::Background());
  // Every download job of this run.
  std::map<std::string, Job> DownloadJobs() { return jobs.snapshot(); }
  // Kept videos (video.cpp): starts a video's download in the background
  // unless it is started already, for the sign-in that `asked` went under as
  // StartDownload does (false, and nothing started, when that is not the
  // sign-in held or nobody is signed in on it); stops one and deletes what it
  // kept.
  bool StartVideo(std::int64_t id, const Context& asked = Context::Background());
  Result<void> RemoveVideo(const Context& ctx, std::int64_t id);

 private:
  friend class ProxyPeer;      // tests
  friend class DownloadsPeer;  // tests
  friend class VideoPeer;      // tests

  logging::Logger& log();

  // dispatch.cpp
  void serve(http::ResponseWriter& w, http::Request& r);
  Result<std::string> call(const Context& ctx, std::string_view method, std::string_view target,
                           const json::Json* body = nullptr);

  // forward.cpp
  void forward(http::ResponseWriter& w, http::Request& r);
  std::string asApp(std::string_view path, std::string body);
  Result<http::Response> do_(const Context& ctx, const http::Request& r, const std::string& body);
  // Sends to `base`, which is the address of the token's sign-in.
  Result<http::Response> sendOnce(const Context& ctx, const http::Request& r,
                                  const std::string& body, const std::string& token,
                                  const std::string& base);
  void answer(http::ResponseWriter& w, http::Request& r, const std::string& body,
              http::Response& resp);

  // reach.cpp
  void lostLine(const Context& ctx);

  // theory.cpp
  void theoryNext(http::ResponseWriter& w, http::Request& r);
  Result<std::optional<store::TheoryQuestion>> nextKept(const Context& ctx, std::int64_t subject,
                                                        std::int64_t after);
  void theoryMark(http::ResponseWriter& w, http::Request& r);
  std::string theoryView(const Context& ctx, const std::map<std::string, std::string>& why,
                         const store::TheoryAnswer& a);
  // After the outbox sent a theory answer with a 2xx reply.
  void theorySent(const outbox::Item& item, std::string_view reply);
  // The client of the mark path, which waits long for the marking; made once.
  std::once_flag slowOnce_;
  std::shared_ptr<const http::Client> slow_;

  // positions.cpp
  void readPosition(http::ResponseWriter& w, http::Request& r, std::int64_t video);
  void writePosition(http::ResponseWriter& w, const Context& ctx, std::int64_t video,
                     const std::optional<std::string>& body);
  void savePosition(http::ResponseWriter& w, http::Request& r, std::int64_t video);
  positionJSON keepPosition(const Context& ctx, std::int64_t video, std::int64_t clientAt,
                            double position, double duration);
  void queuePosition(const Context& ctx, std::int64_t video, const std::string& body);
  std::array<std::mutex, 16> positionLocks_;
  std::function<void()> positionKeepHook_;  // tests: between the read and the write

  // offline.cpp
  void offline(http::ResponseWriter& w, http::Request& r, const std::string& body);
  bool keptPackSession(http::ResponseWriter& w, http::Request& r, const std::string& body);
  void offlineAnswers(http::ResponseWriter& w, http::Request& r, std::int64_t session,
                      const std::string& body);
  struct sessionFacts {
    std::string Mode = "practice";
    std::string Kind = "standard";
  };
  sessionFacts facts(const Context& ctx, std::int64_t session);
  // The kept page `body` with the answers given since laid over it; absent
  // when there is nothing to lay over or the page does not read.
  std::optional<std::string> withGiven(const Context& ctx, std::int64_t session,
                                       std::string_view body);
  void keepServerMarks(const Context& ctx, std::int64_t session, std::string_view sent,
                       std::string_view reply);

  // signin.cpp: the sign-in a platform request goes under. The context of
  // such a request carries the sign-in held when it was sent (sentUnder), the
  // kept data's generation then (store::KeptFor), and ends when a wipe ends
  // that sign-in.
  struct sentUnder {
    std::uint64_t signIn = 0;
  };
  // The API address a sign-in's own request went to: the sign-in that its
  // answer makes is that address's, whatever is in force once it comes back.
  struct sentTo {
    std::string base;
  };
  struct underSignIn {
    Context ctx;
    Context::Cancel end;
  };
  // The context for a request sent now; one that carries a sign-in already
  // keeps it. Absent when the context's kept rows belong to a sign-in that a
  // wipe has ended.
  std::optional<underSignIn> signedRequest(const Context& ctx);
  // Puts a request's context under the sign-in for its life, and back after.
  class requestSignIn {
   public:
    requestSignIn(Proxy& p, http::Request& r);
    ~requestSignIn();
    requestSignIn(const requestSignIn&) = delete;
    requestSignIn& operator=(const requestSignIn&) = delete;
    bool live = true;  // false: the sign-in it was made for has ended

   private:
    http::Request& r_;
    Context before_;
    Context::Cancel end_;
  };
  // Ends every call of the sign-in held until now (the wipe).
  void endCalls();
  // Whether a failed call failed because its sign-in ended.
  bool signInGone(const Context& ctx, const Error* err);
  // The answer of a request whose sign-in ended: as the platform's 401.
  static void signedOut(http::ResponseWriter& w);
  // The context of an after-send step: what it writes belongs to the
  // generation the row was read under, and is dropped once that is wiped.
  static Context afterSend(const outbox::Item& item);
  // An answer's X-New-Token, kept only for the sign-in it was sent under.
  void takeNewToken(const Context& ctx, const std::string& fresh);
  // Whether a request acts for a person: the sign-in it went under is still
  // the one held, and somebody is signed in on it. Nothing of a person is
  // kept or queued for a request that does not.
  bool forPerson(const Context& ctx);
  // The answer of a write that would keep or queue a person's things while
  // nobody is signed in.
  static void notSignedIn(http::ResponseWriter& w);
  // local.cpp. Whether a request may be shown what this computer keeps of a
  // person: its downloads and their jobs, kept videos and viewing positions,
  // theory answers and kept theory questions, given answers, and writes
  // waiting or refused. All of it is the sign-in held's (a new sign-in takes
  // the store only once it holds nobody's things), so its owner is a request
  // under that sign-in (requestSignIn) while it is still the one held and
  // somebody is signed in on it (never while the keychain has not answered
  // for it); anyone else is shown what a store holding nothing would show.
  // Asked after what is shown was read: a sign-out, or another's sign-in, on
  // the way is then seen.
  bool ownsKept(const Context& ctx);
  std::mutex signInMu_;
  std::shared_ptr<std::stop_source> signInStop_;
  // The sign-ins whose renewal a task waits for, its callers having gone.
  std::mutex awaitingMu_;
  std::set<std::uint64_t> awaiting_;
  // The sign-in that the last wipe left held (nobody's, made by its Clear):
  // a later one may have kept things since. Absent before the first wipe of
  // the run. Guarded by the wipe lock.
  std::optional<std::uint64_t> wipedThrough_;

  // tokens_routes.cpp
  // One wipe at a time in the process; never held together with the replay's.
  static std::mutex& wipeLock();
  // The wipe's steps, run while the caller holds the wipe lock (`turn`); gives
  // what taking the sign-in left. The sign-ins still to be ended stay.
  // `entryToo` false: the sign-in's entry stays in the keychain (its file
  // goes), as the record of a sign-in to end that nothing else keeps.
  auth::Taken wipe(const std::unique_lock<std::mutex>& turn, bool entryToo = true);
  // The wipe of a sign-in whose refresh token the platform refused: only while
  // it is still the sign-in held, so that it runs once and never touches the
  // things of a sign-in that came after it.
  void wipeFor(std::uint64_t signIn);
  // Renews the sign-in `signIn` for a caller. A refused refresh token wipes,
  // also when every caller has gone before the renewal ended.
  auth::Renewed renew(const Context& ctx, std::uint64_t signIn);
  void refresh(http::ResponseWriter& w, http::Request& r);
  void logout(http::ResponseWriter& w, http::Request& r);
  // The sign-out route for the sign-in `signIn`, noted when it was asked for.
  void logoutOf(http::ResponseWriter& w, const Context& ctx, std::uint64_t signIn);
  // What an ending left behind (tokens_routes.cpp).
  struct ending;
  // What the sign-in `signIn` has waiting in the outbox, sent before a
  // sign-out forgets it; nothing once that sign-in has ended.
  void sendWaiting(const Context& ctx, std::uint64_t signIn);
  // The answer of a sign-in path with its refresh tokens taken out and kept;
  // an error, whose text is the learner's, when the sign-in it makes was
  // refused (the pair it brought is ended instead).
  Result<std::string> takeTokens(const Context& ctx, std::string_view path, std::string body);
  // Runs `keep`, which keeps a new sign-in, only once the store holds nobody's
  // things: a sign-in held until now is ended first as a sign-out ends it.
  // The refusal's text for the learner, with `keep` not run, while a wipe
  // that could not go through is still owed or the keychain has not answered
  // for the sign-in held; `keep` gives one of its own when the tokens do not
  // take the sign-in.
  std::optional<std::string_view> signInOver(
      const Context& ctx, const std::function<std::optional<std::string_view>()>& keep);
  // Whether the store holds nobody's things, so that a new sign-in may take
  // it as it is; the wipe lock is held.
  bool holdsNobodysThings();
  // The sign-in held now, as one to end on the platform.
  store::Revoke heldSignIn();
  // Ends the sign-in held now on this computer, the wipe lock held: it is
  // kept to be ended on the platform first, then wiped. Gives the kept one
  // (absent when nobody was signed in) for endKept. While the keychain has
  // not answered for the sign-in, nothing is ended.
  ending endHeld(const std::unique_lock<std::mutex>& turn);
  // Keeps a sign-in to end on the platform, in hand; gives it with its row's
  // id (0 when the store could not keep it: it is then one of the unkept).
  store::Revoke keepToEnd(store::Revoke rv);
  // Puts the renewed pair `now` where `rv` is kept (its row, while the row
  // still holds rv's pair, or the unkept), else keeps it anew: a renewed
  // pair lives on the platform and is never dropped unended. `rv` becomes it.
  void keepRenewed(store::Revoke& rv, store::Revoke now);
  // Sign-ins to end that the store could not keep (it refuses writes, or its
  // key is out of reach): held for this run, and each in a keychain entry of
  // its own (a slot) when the keychain takes it, so that a later start still
  // ends them. Guarded by unkeptMu_.
  void keepUnkept(const store::Revoke& rv, const Error& why);
  // The unkept one with the refresh token `refresh` was ended or is kept by
  // the store now (`now` absent), or was renewed to `now`.
  // `keychainToo` false: its slot is left for a later start to find.
  void settleUnkept(const std::string& refresh, const std::optional<store::Revoke>& now,
                    bool keychainToo = true);
  std::vector<store::Revoke> unkept();
  // Whether the sign-in with this refresh token is kept to be ended where a
  // later start finds it: a row of the store or a slot of the keychain.
  bool keptForGood(const std::string& refresh);
  // The sign-in to end with this refresh token, as it is kept (a row, or an
  // unkept one); absent when it is not kept.
  std::optional<store::Revoke> keptAs(const std::string& refresh);
  // Reads the slots the keychain has not answered for yet.
  // Each keychain call waits at most until `until` (absent: its bound).
  void loadUnkept(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // Each unkept one goes into the store when it takes it, else into a slot.
  void keepUnkeptAgain(const Context& ctx);
  // One of them, and its slot (tokens_routes.cpp).
  struct unkeptOne;
  // Writes the unkept one with this refresh token into its slot, or into a
  // free one that it reserves; whether the keychain took it. unkeptMu_ is
  // taken only to choose and to apply, never across the keychain's call: a
  // keychain that hangs holds its own caller alone.
  bool toSlot(const std::string& refresh,
              std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // Deletes the slots whose sign-in went (slotsOwed_), unkeptMu_ let go
  // across each call.
  void deleteOwedSlots(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  std::string slotEntry(int slot) const;
  // The keychain's entry that says how many slots, from the first, may hold
  // a sign-in to end: a start reads those alone. It is raised before a slot
  // at or above it is written, and lowered at a settling once the slots
  // above what it says hold nothing.
  std::string slotsEntry() const;
  // Reads that entry when no answer for it came yet (unkeptMu_ let go across
  // the call).
  void readSlotsInUse(std::optional<std::chrono::steady_clock::time_point> until);
  // Writes it to what the slots hold now, when that is fewer than it says.
  void settleSlotsInUse(std::optional<std::chrono::steady_clock::time_point> until);
  // Guards the fields below; never held across a keychain call.
  std::mutex unkeptMu_;
  std::vector<unkeptOne> unkept_;
  // A pair of the sign-in held that the keychain did not take by the close
  // (KeepAtClose), with the address of the sign-in; guarded by unkeptMu_.
  struct heldPair {
    std::string base;
    std::string access;
    std::string refresh;
    std::string id;    // its sign-in's, naming its file
    std::string over;  // the refresh token the keychain held in its place
  };
  std::optional<heldPair> heldAtClose_;
  // held.cpp. At the close: keeps it in the store, sealed, as its sign-in's;
  // what the store does not take goes to the unkept, to be ended.
  void keepHeldAtClose();
  // At start-up (before the tokens read their entry) and at every settling:
  // a pair kept at an earlier close goes back to its sign-in; its record
  // goes once the keychain holds it, and once its sign-in has ended here,
  // after it is kept to be ended.
  void settleHeld(const Context& ctx);
  std::vector<bool> slotRead_;   // the keychain has answered for the slot
  std::vector<bool> slotTaken_;  // the slot holds a sign-in to end, or is reserved for one
  std::vector<int> slotsOwed_;   // slots whose sign-in went, still to be deleted
  // A call to the slot is on its way with unkeptMu_ let go: nothing else is
  // asked of the slot until it has answered.
  std::vector<bool> slotBusy_;
  // What the entry of the slots in use holds: no answer yet (or a failed
  // one), no entry (every slot may hold one), or a count.
  enum class inUseKnown { No, Absent, Counted };
  inUseKnown inUseKnown_ = inUseKnown::No;
  // Counted: the least the entry may hold now (a lowering on its way may
  // have gone through or not); no slot at or above it holds anything.
  int inUse_ = 0;
  bool inUseWritten_ = false;  // the keychain took inUse_ as it is
  bool inUseBusy_ = false;     // a call to the entry is on its way
  bool legacyOwed_ = false;    // the list entry of an earlier version, still to be deleted
  bool legacyRead_ = false;    // that list was read in this run: what it held is in unkept_
  // legacyRead_, for the tokens, which ask for it without unkeptMu_ and may
  // outlive this proxy.
  std::shared_ptr<std::atomic<bool>> legacyKnown_ = std::make_shared<std::atomic<bool>>(false);
  bool legacyBusy_ = false;  // a call to that list is on its way
  // Ends one kept or unkept sign-in on the platform now and settles where it
  // is kept by the outcome.
  struct revokeOutcome;
  revokeOutcome endOne(const Context& ctx, const store::Revoke& rv);
  // Ends the sign-in `signIn` here and on the platform, only while it is still
  // the one held.
  ending signOut(const Context& ctx, std::uint64_t signIn);
  // Ends a kept sign-in on the platform now when the line allows, and deletes
  // its row once it is ended; otherwise it waits for a later replay. It comes
  // in hand (keepToEnd) and is let go at its end.
  // True once it is ended on the platform.
  bool endKept(const Context& ctx, store::Revoke kept);
  // Whether a sign-in to end is kept only for this run: the keychain lives in
  // memory, and the store's key with it, so nothing outlives the run to end it
  // later. Such ones are ended as soon as the line allows, and at the close.
  bool endsForTheRun();
  // At the close of a run whose keychain lives in memory: the sign-ins to end
  // that only this run keeps, and the sign-in held, are ended on the platform
  // within `bounded` when the line is up; nothing here would end them later.
  void endForTheRunAtClose(const Context& bounded);
  // endKept on a background task.
  void endLater(store::Revoke kept);
  // The sign-ins to end (by refresh token) that a replay or a sign-out is
  // ending right now, so that no two ask the platform for one at once.
  bool takeInHand(const std::string& refresh);
  void letGo(const std::string& refresh);
  // Lets go of a refresh token taken in hand when it goes out of scope.
  struct lettingGo {
    Proxy& p;
    const std::string refresh;
    ~lettingGo() { p.letGo(refresh); }
  };
  // Keeps in the store a sign-in to end that the store could not keep at
  // first, and then lets go of its other keeping: its row's id, or the
  // store's refusal. While the keychain lives in memory the sign-ins to end
  // stay in memory, and it refuses.
  Result<std::int64_t> storeUnkept(const Context& ctx, const store::Revoke& rv);
  bool endingsInMemory();
  std::mutex inHandMu_;
  std::set<std::string> inHand_;
  // The sign-ins (by refresh token) this run ended on the platform: nothing
  // is left to end of them. Guarded by inHandMu_.
  std::set<std::string> endedThere_;
  bool endedThere(const std::string& refresh);
  revokeOutcome revoke(const Context& ctx, const store::Revoke& rv);
  // One sign-out request of the platform; fills `target` from a 200 answer.
  std::pair<int, std::optional<Error>> post(const Context& ctx, const std::string& url,
                                            const std::string& access, const json::Json& body,
                                            json::Json* target = nullptr);

  // startup.cpp
  Result<void> videosSealed(const Context& ctx);
  Result<void> sealKeptVideos(const Context& ctx);
  // Runs `fn` on a background task of the proxy with a context that ends when
  // the proxy stops; Stop joins it. Nothing runs once the proxy has stopped:
  // false then.
  bool background(std::function<void(const Context&)> fn);
  // Settles a data key that could not be settled at start-up, at a probe
  // tick, and runs the lost-key steps when that settling lost it.
  void settleLateKey(const Context& ctx);
  // The same, followed by the endings that the key kept from reading (rows
  // of sign-ins to end), before the caller reads anything with it.
  // False when another request's settling was on its way and did not end
  // within the keychain's bound: the key is not to be used yet.
  bool settleLateKeyFirst(const Context& ctx);
  // The lost-key steps for the sign-in held at the start (lostRecord_), the
  // only one whose things the lost key sealed; a later sign-in is not this
  // loss's to end. While the keychain has not answered for the sign-in, its
  // ending waits (lostFor_). `forgotten`: the store has wiped the data
  // (Lost); else the loss was found but could not be recorded, and the
  // sign-in ends for this run while the store stays closed.
  void lostKey(const Context& ctx, bool durable, bool rows, bool forgotten);
  // The lost-key steps owed after a settling of the data key: those of a
  // loss the store reports, or once those of a loss found but not recorded.
  void lostKeyAfterSettling(const Context& ctx, bool durable);
  // Once the keychain has answered, before anything of a person is served: an
  // entry whose sign-in was ended here is kept to be ended and taken out, a
  // sign-in held that is to be ended is ended as a sign-out ends it, a lost
  // key's sign-in is ended, and the things of a person left while nobody is
  // signed in are forgotten.
  void settleEndings();
  // A keychain that opened memory-only is looked for again; once it answers,
  // the entries this run kept in memory move to it, and the sign-ins they
  // replaced there are kept to be ended.
  void findKeychain();
  // The sign-in the lost key's ending waits for, while the keychain has not
  // answered for it. Guarded by the wipe lock.
  std::optional<std::uint64_t> lostFor_;
  // What a settling that finds the data key lost records before the store
  // forgets the loss: the files of the sign-ins held here at the start go,
  // so that a later start reads their entries as ended here whatever cuts
  // the steps after it short (startup.cpp). Made by Startup.
  struct lostKeyRecord;
  std::shared_ptr<lostKeyRecord> lostRecord_;
  // A replay that waited for the keychain to answer for the sign-in held.
  std::atomic<bool> replayOwed_{false};

  // The theory, position and kept-video parts of the road.
  bool theory(http::ResponseWriter& w, http::Request& r);
  bool videoPosition(http::ResponseWriter& w, http::Request& r);
  const http::Client& clientFor(std::string_view path);
  std::string withLocalVideos(const Context& ctx, std::string_view path, std::string body);

  // School writes (school_writes.cpp, school_pages.cpp).
  void schoolSent(const outbox::Item& item, std::string_view reply);
  std::optional<std::string> todaysRegister(const Context& ctx, const http::Request& r);
  bool mustQueue(const Context& ctx, const schoolWrite& write);
  // The `from_school` of the student's kept thread page; false when none is
  // kept or it does not read.
  bool threadSide(const Context& ctx, std::int64_t student);
  void queueSchoolWrite(http::ResponseWriter& w, http::Request& r, const schoolWrite& write,
                        const std::string& body);
  std::string withWaiting(const Context& ctx, const http::Request& r, std::string body);

  // The local routes (local.cpp, refused.cpp) and what they call of the
  // school choice (school.cpp).
  friend class localRoutes;
  friend class LocalPeer;  // tests
  void refusedRoutes(http::Mux& m);
  std::string describe(const Context& ctx, const outbox::Item& item);
  json::Json schoolJSON(const Context& ctx);

  // school.cpp: one anonymous GET of a platform address, and the sign-out
  // route run inside another route: it ends the sign-ins held as it runs,
  // and tells why the school must stay as it is when one could not be ended
  // here (absent: nobody is signed in any more). `always`: the sign-out runs
  // even with nobody signed in, so that what was kept for nobody goes too.
  // `detail`: what the sign-out says is not done yet, for the route to pass on.
  Result<jsonAnswer> getJSON(const Context& ctx, const std::string& address);
  std::optional<schoolRefusal> signOutHere(const Context& ctx, bool always, std::string& detail);

  // Set by a start-up that lost the data key with kept things; cleared by
  // every wipe; read by the status route.
  std::atomic<bool> dataReset{false};
  // Closed when the sealing of kept videos has ended; absent before Startup.
  std::shared_ptr<Latch> sealing;
  // A start-up whose data key could not be settled: the durability to settle
  // it with at a later probe tick.
  std::atomic<bool> keyPending_{false};
  std::timed_mutex lateKeyMu_;
  // The look-up of the keychain and the store's owed keychain calls are on
  // their way on a task of a request's settling.
  std::atomic<bool> deviceSettling_{false};
  std::atomic<bool> durable_{false};

  // The last group reply that OnSent read, so that the items of one group
  // read it once.
  std::mutex sentMu_;
  struct serverMarks;
  std::string sentReply_;
  std::shared_ptr<const serverMarks> sentMarks_;
  void recordMarks(const Context& ctx, std::int64_t session, std::string_view sent,
                   const serverMarks& marks);

  // downloads.cpp
  Result<void> roomFor(const Context& ctx, std::int64_t subject, const std::string& key, int count);
  Result<void> runDownload(const Context& ctx, const std::string& kind, const std::string& key,
                           std::int64_t id, int count);
  Result<void> downloadPack(const Context& ctx, const std::string& key, std::int64_t pack);
  Result<void> downloadSubject(const Context& ctx, const std::string& key, std::int64_t subject,
                               int count);
  Result<void> downloadLesson(const Context& ctx, const std::string& key, std::int64_t reading);
  Result<void> downloadTheory(const Context& ctx, const std::string& key, std::int64_t subject,
                              int count);  // theory.cpp
  struct session {
    std::int64_t id = 0;
    std::string title;
    int questions = 0;
    std::string page;
  };
  Result<session> sessionFor(const Context& ctx, const std::string& key, const json::Json& body);
  Result<void> keepPictures(const Context& ctx, const std::string& key,
                            const std::vector<std::string>& documents);
  // Changes a download's job, only while the jobs are in the era its
  // download started in (a jobEra of `ctx`).
  void setJob(const Context& ctx, const std::string& key, const std::function<void(Job&)>& change);

  // pictures.cpp
  std::string localPictures(const Context& ctx, std::string body);
  void serveMedia(http::ResponseWriter& w, http::Request& r);
  Result<void> keepMedia(const Context& ctx, const std::string& id);

  // remote.cpp
  std::string viaApp(const std::string& address);
  std::string withMediaViaApp(std::string body);
  void streamMediaViaApp(http::ResponseWriter& w, http::Reader& body);
  void serveRemote(http::ResponseWriter& w, http::Request& r);

  // video.cpp, video_serve.cpp
  std::string videoDir(std::int64_t id) const;
  Result<plan> planVideo(const Context& ctx, std::int64_t id);
  Result<apiVideo> videoInfo(const Context& ctx, std::int64_t id);
  Result<std::string> get(const Context& ctx, const std::string& address);
  Error mediaErr(const Context& ctx, const Error& err, std::string_view address);
  bool onBase(std::string_view address);
  Result<void> downloadVideo(const Context& ctx, std::int64_t id, const running* self);
  void forgetVideos();
  void serveVideoFile(http::ResponseWriter& w, http::Request& r);

  // How long Reachable waits for the platform.
  std::chrono::milliseconds reachWait_{8'000};
  // How Probe waits for its next tick: false once ctx has ended.
  std::function<bool(const Context&, std::chrono::milliseconds)> probeWait_;

  remotes remote;
  // The proxy's life: every request is served within the gate, with a
  // context that also ends with `life_`; downloads and background tasks run
  // under `life_`. Stop ends it.
  Gate gate_;
  Context life_ = Context::Background();
  Context::Cancel endLife_;
  // Background tasks (the sealing of kept videos, ending sign-ins), joined by
  // Stop before anything they use ends; none starts once `tasksClosed_`.
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex tasksMu_;
  std::vector<task> tasks_;
  bool tasksClosed_ = false;
  std::atomic<bool> closeTried_{false};
  // Last, so that it is destroyed first: it waits for running downloads,
  // which use everything above.
  proxy::jobs jobs;
  // Destroyed first of all: a video's task uses everything above.
  videoJobs videos;
};

}  // namespace velkora::proxy
