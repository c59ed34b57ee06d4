// The sign-in of the person using the app: the platform's refresh token, the
// current access token and whether it is a demo, kept as one JSON entry of the
// credential store and renewed one flight at a time for the whole process.
// Until the credential store has answered for the entry, the sign-in is not
// known: nobody counts as signed in, and nothing is kept, replaced or ended on
// the strength of a read that failed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velkora::http {
class Client;
}
namespace velkora::keychain {
class Keychain;
}

namespace velkora::auth {

class Marks;

// No refresh token is held, or the platform refused it with 401: "signed out".
extern const Error ErrSignedOut;
// The platform could not be reached or gave no usable answer: "offline".
extern const Error ErrOffline;
// The sign-in was replaced or ended while a renewal ran; its result was dropped.
extern const Error ErrSignInChanged;
// "the keychain has not answered for the sign-in yet": the entry could not be
// read, so whether anybody is signed in is not known.
extern const Error ErrNotKnown;
// "the sign-in could not be kept on this computer": a new sign-in that was not
// taken because the keychain has not answered for the one it would replace, or
// because its file could not be made. Nothing of it is held.
extern const Error ErrNotKept;
// "the sign-in's file could not be removed": all that Take left when the
// entry stays on purpose (entryToo false), as the record of the ending.
extern const Error ErrFileLeft;

// What a renewal gives. A renewal whose new pair could not be saved gives the
// new access token together with the "keychain: ..." error: the token is good
// for this run, only its keeping failed.
struct Renewed {
  std::string access;
  std::optional<Error> err;
};

// The tokens of one sign-in, as they are needed to end it on the platform.
struct Held {
  std::string Access;
  std::string Refresh;
  // Of a pair of the sign-in held that the keychain had not taken at the
  // close (Unkept), and of nothing else: the sign-in's id, naming its file
  // ("" when it has none), and the refresh token that the keychain held in
  // its place ("" for nobody), and the address it was made under ("": the
  // one in force).
  std::string ID{};
  std::string Over{};
  std::string Base{};
};

// How a pair kept at the close stands once it is handed back (Adopt).
enum class Adopted {
  // The keychain has not answered for the sign-in yet: asked again later.
  NotKnown,
  // It is the sign-in held again, and the keychain has not taken its pair
  // yet: its record stays.
  Held,
  // The keychain holds it, or a later pair of the same sign-in: nothing of
  // the record is needed any more.
  Kept,
  // Its sign-in is not held here any more (its file is gone, or another one
  // replaced it): the pair is to be ended on the platform.
  Ended,
};

// What Take gives: the pair it ended, and, when neither the sign-in's file
// could be removed nor its entry taken out of the keychain, why (both are
// owed and tried again at every settling; until one goes through, the sign-in
// comes back at the next start unless the caller records its ending).
// `Known` false: the keychain has not answered for the sign-in, and nothing
// was taken.
struct Taken {
  Held Pair;
  std::optional<Error> Left;
  bool Known = true;
};

// An entry the keychain holds whose sign-in was ended on this computer (its
// file is gone): it is to be kept to be ended on the platform, and then taken
// out of the keychain (EndedKept).
struct Ended {
  Held Pair;
  std::string ID;
  std::string Base;  // the API address it was made under
};

class Tokens {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Filled by the shell before first use and never changed afterwards.
  std::shared_ptr<keychain::Keychain> Keys;
  std::string Account;
  // The files of the sign-ins held here (marks.h); absent: the ending of a
  // sign-in is recorded by its entry alone.
  std::shared_ptr<auth::Marks> Marks;
  // Whether this computer keeps anything of a person (writes waiting to be
  // sent, kept rows). A run whose keychain lives in memory cannot see the
  // sign-in they belong to (an earlier version's has no file), so while it
  // keeps any, or cannot tell, who is signed in is not known. Called with the
  // tokens' lock held; absent: nothing is kept.
  std::function<Result<bool>()> HoldsAPersonsThings;
  // Whether an earlier version's list of sign-ins to end has been read, or
  // is known to be absent. An earlier version's entry names no file, so that
  // list is all that can say its sign-in was being ended: until it has been
  // read, who is signed in is not known. Called outside the tokens' lock;
  // absent: there is no such list.
  std::function<bool()> EarlierEndingsRead;
  std::shared_ptr<const http::Client> Client;
  // The API address in force now. A sign-in keeps the one it was made under,
  // and its renewals and its ending go there whatever this gives later.
  std::function<std::string()> Base;
  std::function<TimePoint()> Now;  // absent: the system clock
  // Where a renewed pair goes that came back after its sign-in had ended
  // (signed out, or replaced by another) while the refresh call ran: the
  // platform holds it live, so it is to be ended there. Dropped when absent.
  // Called on the refresh call's thread, with the API address it went to.
  std::function<void(const std::string& base, const Held& pair)> Orphaned;
  // Where a pair of the sign-in held goes, at the close, that the keychain
  // never took (a refused or late write): the keychain holds the pair it
  // replaced, or nobody, or takes it later. It still belongs to the sign-in
  // held, named by its ID, and comes back at the next start through Adopt;
  // one whose ID is "" (a sign-in without a file) is held by nothing then,
  // and is to be ended. Called on the closing thread, with its sign-in's
  // address; it must not wait for the keychain, which has just failed to
  // answer. Dropped when absent.
  std::function<void(const std::string& base, const Held& pair)> Unkept;
  // How long one refresh call may take, whoever waits for it.
  std::chrono::milliseconds ExchangeTimeout{30'000};
  // The life of what owns the tokens: once it has ended no refresh call
  // starts (renewals asked for are offline). A call already on its way goes
  // on, since the platform may have swapped the pair already: only Stop ends
  // it.
  Context Life = Context::Background();
  // How long Stop lets a refresh call on its way run to its end, so that the
  // pair it brings is kept; one still running then is cut, and the pair held
  // before it stays. Half of the program's close, which must end within two
  // seconds whatever the platform does.
  std::chrono::milliseconds CloseGrace{1'000};

  Tokens();
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;
  // Ends a renewal on its way as Stop does; what the keychain is owed is
  // tried only by Stop, while what Base and Orphaned reach still runs.
  ~Tokens();
  // Ends the tokens' work before what Orphaned reaches goes: starts no
  // refresh call any more (renewals asked for afterwards are offline), and
  // waits for the one under way, its keeping and its hand-over, at most
  // CloseGrace before it cuts the call. Then what the keychain is owed (a
  // pair it has not taken, an ending) is tried once more, for at most half
  // of CloseGrace; a pair it still has not taken goes to Unkept.
  void Stop();
  // The program's close has begun: the keychain calls waiting now stop
  // waiting, and those asked for afterwards wait at most half of CloseGrace,
  // so that the requests the close waits for end within its bound whatever
  // the keychain does. What did not answer is owed, as a refused call is.
  void Cut();

  // Whether the keychain has answered for the sign-in's entry. Until it has,
  // nobody counts as signed in, a new sign-in is refused (ErrNotKept) and a
  // renewal gives ErrNotKnown; the entry is read again at a use once
  // RetryEvery has passed since the last try, and at every Settle.
  bool Known();
  // Reads an entry not read yet, keeps a pair the keychain has not taken and
  // removes the files of sign-ins that ended: what a failed call left owed.
  // Gives the error of what is still owed.
  Result<void> Settle();
  // Whether anything is owed to the keychain or to the sign-ins' files.
  bool Owed();
  // The entry found ended, if any (see Ended).
  std::optional<Ended> EndedHere();
  // That entry is kept to be ended elsewhere: it is taken out of the keychain
  // now, or at a later settling when the keychain refuses.
  void EndedKept(std::string_view id);
  // Hands back a pair that Unkept gave at an earlier close, and tells how
  // it stands. Given before the entry is first read, the read takes it in:
  // the file of its sign-in is kept, and the sign-in is held with that pair
  // while its file is there and the keychain holds that sign-in, the pair
  // it replaced, or nobody (an entry it replaced is then ended here, as one
  // whose file is gone). The same pair given again is no change.
  Adopted Adopt(const Held& pair);
  // How long a failed keychain call waits before a use tries it again.
  std::chrono::milliseconds RetryEvery{2'000};

  // A refresh token is held, or a demo whose access token has not expired.
  bool SignedIn();
  bool Demo();
  std::string Access();
  std::string RefreshToken();

  // The identity of the sign-in held now. It changes with every new sign-in
  // (a refresh token or a demo kept by Set or SetDemo) and with every Clear,
  // never with a renewal of the same sign-in: what a platform answer hands
  // over belongs to the sign-in its request was sent under.
  std::uint64_t SignIn();
  // The access token while `signIn` is the current sign-in ("" when it holds
  // none); absent once it has changed.
  std::optional<std::string> AccessOf(std::uint64_t signIn);
  // Keeps an access token handed over for the sign-in `signIn` (an answer's
  // X-New-Token): only while that sign-in is the current one, else
  // ErrSignInChanged and nothing is kept.
  Result<void> SetAccessOf(std::uint64_t signIn, std::string_view access);

  // The API address the sign-in `signIn` was made under, while it is the
  // current one ("" when none was in force, or nobody is signed in on it);
  // absent once it has changed.
  std::optional<std::string> BaseOf(std::uint64_t signIn);

  // Keeps new tokens. An access token alone is kept only while somebody is
  // signed in; with a refresh token the sign-in is a new one, made under
  // the address `at` (absent: the one Base gives now), which it keeps.
  Result<void> Set(std::string_view access, std::string_view refresh,
                   std::optional<std::string> at = std::nullopt);
  Result<void> SetDemo(std::string_view access, std::optional<std::string> at = std::nullopt);
  // Ends the sign-in on this computer.
  Result<void> Clear();
  // Ends it as Clear does and gives the tokens it held at that moment, so
  // that a renewal landing just before is not lost to the ending. In memory
  // the sign-in ends whatever the keychain does. Its file goes first; an
  // entry that cannot be deleted is overwritten with an empty sign-in, and
  // what did not go through is owed. With the sign-in not known nothing is
  // taken (Known false). `entryToo` false: only the file goes, and the entry
  // stays as the record of a sign-in to end that nothing else keeps yet: it
  // is then the one EndedHere gives, until EndedKept.
  Taken Take(bool entryToo = true);
  // The sign-in `signIn` is ending: its file goes now, first of all, so that
  // its ending is recorded whatever cuts the steps after it short; it stays
  // held until Take. False when it is no longer the one held, or its file
  // could not be removed (owed, and tried again by Take).
  bool Unmark(std::uint64_t signIn);
  // The keychain has moved from memory to durable storage (Reprobe): with
  // nobody signed in the entry is read again, since the durable one may hold
  // a sign-in; one signed in gets its file, and then its entry is written
  // again with the file's id (an entry kept in memory names none, so that
  // one moved before its file is made is taken as an earlier version's).
  void Moved();
  // Whether `signIn` is the current sign-in and somebody is signed in on it.
  bool SignedInAs(std::uint64_t signIn);

  // Renews the access token with the refresh token. Concurrent callers share
  // one refresh call; each waits under its own context and gets that
  // context's error when it gives up first. The call itself runs under a
  // bounded context of its own, so that a caller that gives up ends neither
  // the call nor the other callers' wait; only Stop ends it early.
  Renewed Renew(const Context& ctx);
  // Renews for the sign-in `signIn` only: ErrSignInChanged once it is no
  // longer the current one. A renewal still running for an earlier sign-in
  // is waited out, never shared.
  Renewed Renew(const Context& ctx, std::uint64_t signIn);
  // Waits under `ctx` for a renewal of the sign-in `signIn` that is under
  // way, starting none, and tells how that sign-in stands: ErrSignedOut once
  // the platform refused its refresh token, ErrSignInChanged once it is no
  // longer the current one, else the access token held now. For a caller
  // that must act on a renewal whose first askers have all gone.
  Renewed AwaitRenewal(const Context& ctx, std::uint64_t signIn);

 private:
  friend class TokensPeer;    // tests
  friend struct MachineView;  // signin_machine.cpp

  struct saved {
    std::string Refresh;
    std::string Access;
    bool Demo = false;
    std::string ID;  // names the sign-in's file; "" for an entry of an earlier version
    // The API address it was made under ("base"). An entry of an earlier
    // version names none: it takes the one in force when it is first read.
    std::string Base;
  };
  struct renewal {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    int waiters = 0;        // callers waiting for it right now
    std::uint64_t gen = 0;  // the sign-in it renews
    Renewed result;
  };

  // A new access and refresh token.
  struct pair {
    std::string access;
    std::string refresh;
  };

  // Reads the entry when it has not been read: at once when `now`, else only
  // once RetryEvery has passed since the last failed try.
  void load(bool now = false);
  void read();
  // Whether a run whose keychain lives in memory may read a missing entry as
  // nobody: no sign-in's file, and nothing of a person, is kept here.
  bool nobodyHere();
  // Whether a failed call may be tried again now.
  bool due(bool now);
  // A new sign-in's id, with its file made; ErrNotKept when it cannot be.
  Result<std::string> newSignIn();
  // The file of the sign-in `id` goes; owed when it does not.
  Result<void> unmark(const std::string& id);
  // Keeps cur_ in the keychain; what fails or does not answer is owed
  // (unsaved_). The tokens' lock is let go during the call: its outcome is
  // applied only when no change was asked for meanwhile, else the newer
  // change decides what is owed.
  Result<void> save();
  // Applies what keychain changes that answered after their caller gave up
  // did: the entry holds what the last of them wrote.
  void reconcile();
  // The entry's text for cur_ (somebody signed in, or a demo). It names the
  // sign-in's file only while the file is there (or went at its ending), or
  // `fileMade`: one that names a file never made reads as ended here.
  std::string entryText(bool fileMade = false) const;
  // How `pair` (Adopt) stands against cur_, taking it in when the keychain
  // holds the pair it replaced.
  Adopted adopted(const Held& pair);
  // Tries again what is owed, when due (or at once when `now`).
  Result<void> settle(bool now);
  // The close's last try of what is owed, within CloseGrace.
  void closeSettle();
  // Starts no refresh call any more and ends the one under way.
  void endRenewal();
  bool signedIn();
  bool demoLive();
  TimePoint now() const;
  // The moment a token's "exp" names; absent when it names none. The
  // signature is not checked.
  static std::optional<TimePoint> expiry(std::string_view token);
  // The refresh call.
  Result<pair> exchange(const Context& ctx, const std::string& base, const std::string& refresh);
  // Keeps what the refresh call gave, unless the sign-in changed meanwhile;
  // a pair of a sign-in that has ended is handed to Orphaned.
  Renewed finish(std::uint64_t gen, const std::string& base, Result<pair> got);
  // Waits under `ctx` for the flight's end: its result, absent when the
  // context ended first.
  static std::optional<Renewed> await(const Context& ctx, renewal& flight);

  // Timed: the close waits for it within its grace (endRenewal).
  std::timed_mutex mu_;
  // Where the tokens' keychain calls run (see tokens.cpp).
  struct line;
  std::shared_ptr<line> line_;
  // The changes of the entry asked for (save): a keychain answer applies only
  // to the change it was for.
  std::uint64_t changes_ = 0;
  // A read of the entry is on its way: a use meanwhile finds it not known
  // rather than waiting for it.
  bool reading_ = false;
  // Counts the moves of the keychain: a read from before a move is stale.
  std::uint64_t moves_ = 0;
  // What changes that answered late did (see reconcile).
  struct mailbox;
  std::shared_ptr<mailbox> late_;
  bool known_ = false;   // the keychain answered for the entry (or this run replaced it)
  TimePoint lastTry_{};  // of the last keychain call that failed
  bool tried_ = false;
  saved cur_;
  // The keychain does not hold cur_: a save or a deletion failed.
  bool unsaved_ = false;
  // The refresh token the keychain's entry holds, as last read or kept: a
  // sign-in whose refresh token it holds comes back at the next start, even
  // when a later change of it was refused.
  std::string keptRefresh_;
  // Ids of ended sign-ins whose files could not be removed yet.
  std::vector<std::string> staleMarks_;
  std::optional<Ended> ended_;
  // This run signed somebody in or out while the keychain lived in memory:
  // what the durable one holds was replaced unseen (Moved).
  bool replacedUnseen_ = false;
  // The next read takes what the entry holds as ended.
  bool endUnseen_ = false;
  // A pair handed back by Adopt, for the read it asks for.
  std::optional<Held> adopt_;
  std::shared_ptr<renewal> renewal_;
  std::uint64_t gen_ = 0;
  // The sign-in whose refresh token the platform refused, if any.
  std::optional<std::uint64_t> refused_;
  std::jthread worker_;  // the refresh call in flight, if any
  bool stopped_ = false;
  bool closed_ = false;  // the close's last try of what is owed has run
  // Whether the file of cur_ is there (made here, or seen when the entry was
  // read).
  bool marked_ = false;
  // The file of cur_ went ahead of its ending (Unmark).
  bool unmarked_ = false;
  bool needsMark() const;
  // Cuts the refresh call in flight: Stop's grace ran out.
  std::stop_source cut_;
};

}  // namespace velkora::auth
