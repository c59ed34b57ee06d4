/*
 * Derives the state of the sign-in held from the flags and values Tokens keeps, and checks those
 * flags against each other. StateOf and BrokenInvariants each take the tokens' lock once and work
 * under it, so they see one moment. Neither loads the entry or settles anything, so looking does
 * not move the machine.
 */
#include "auth/signin_machine.h"

#include <mutex>

#include "auth/tokens.h"
#include "keychain/keychain.h"

namespace velkora::auth {

// Reads the tokens' state for the machine's view, under their lock.
struct MachineView {
  // Counts a demo whose token has expired, unlike Tokens::signedIn, which asks for a live one.
  static bool someone(const Tokens& t) { return !t.cur_.Refresh.empty() || t.cur_.Demo; }

  // The caller holds the lock. Order matters: Adopt can leave a sign-in held over one ended here,
  // and that reads as Held, not EndedHere.
  static HeldState state(const Tokens& t) {
    if (!t.known_) return HeldState::NotKnown;
    if (someone(t)) return t.unmarked_ ? HeldState::Ending : HeldState::Held;
    if (t.ended_) return HeldState::EndedHere;
    return HeldState::Nobody;
  }

  static HeldState State(Tokens& t) {
    std::scoped_lock lock(t.mu_);
    return state(t);
  }

  static std::vector<std::string> Broken(Tokens& t) {
    std::scoped_lock lock(t.mu_);
    std::vector<std::string> out;
    const HeldState s = state(t);
    const bool durable = t.Keys != nullptr && t.Keys->Durable() && t.Marks != nullptr;
    if (s == HeldState::NotKnown && (someone(t) || t.marked_)) {
      out.emplace_back("a sign-in is held while the keychain has not answered for it");
    }
    if (t.marked_ && (!someone(t) || t.cur_.ID.empty())) {
      out.emplace_back("a file is counted for no sign-in held");
    }
    if (t.unmarked_ && (t.marked_ || !someone(t))) {
      out.emplace_back("an ending under way has its file, or no sign-in");
    }
    if (t.ended_ && t.ended_->Pair.Refresh.empty()) {
      out.emplace_back("a sign-in ended here has nothing to end");
    }
    // Held already rules out an ending under way, so needsMark is false here only when the sign-in
    // has no id to name a file by.
    if (s == HeldState::Held && durable && !t.marked_ && !t.needsMark()) {
      out.emplace_back("a sign-in is held with no file, and none is owed");
    }
    // Making the file is not enough: the entry must be written again to name it, so unsaved_ has
    // to stay set until then.
    if (s == HeldState::Held && durable && !t.marked_ && !t.unsaved_) {
      out.emplace_back("a sign-in is held with no file, and its entry is not owed the file's name");
    }
    return out;
  }
};

std::string_view NameOf(HeldState s) {
  switch (s) {
    case HeldState::NotKnown:
      return "not known";
    case HeldState::Nobody:
      return "nobody";
    case HeldState::Held:
      return "held";
    case HeldState::Ending:
      return "ending";
    case HeldState::EndedHere:
      return "ended here";
  }
  return "";
}

HeldState StateOf(Tokens& t) {
  return MachineView::State(t);
}

std::vector<std::string> BrokenInvariants(Tokens& t) {
  return MachineView::Broken(t);
}

}  // namespace velkora::auth
