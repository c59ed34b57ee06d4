// The sign-in on this computer, as one machine: read this first.
//
// Two kinds of thing make up the sign-in's state: the sign-in held (at most
// one, in Tokens) and the sign-ins to end (any number, in the proxy's
// endings). This header names their states, the durable records behind
// them, every move and the step that makes it, and the invariants that hold
// between moves. StateOf tells the state of the sign-in held, and
// BrokenInvariants what of the invariants below does not hold of it now;
// the tokens' tests and the sign-in sweep check them after every move.
//
// ---- The sign-in held (one writer: Tokens, under its own lock)
//
//   NotKnown   the keychain has not answered for the entry "signin" (a read
//              failed, did not answer within its bound, or is on its way, or
//              a memory-only keychain cannot see what a durable one holds
//              while this computer keeps a sign-in's file or anything of a
//              person). Nobody counts as signed in; no sign-in, sign-out,
//              school change or refused renewal acts on it; nothing is wiped.
//   Nobody     the keychain answered and holds no sign-in (or a spent demo).
//   Held       a refresh token (or a live demo) is held, with the address it
//              was made under. Its file in <data>/signins/ exists, or making
//              it is owed and the entry does not name it yet.
//   Ending     a sign-out has begun: the file went first (Unmark), so that a
//              kill at any later step leaves an entry whose file is gone.
//              Still held in memory until Take.
//   EndedHere  the entry names a file that is gone: its sign-in was ended on
//              this computer but is not yet kept to be ended on the
//              platform. No new sign-in replaces the entry until EndedKept.
//
//   Moves (the step that makes each):
//     NotKnown -> Nobody | Held | EndedHere   the entry is read (load/read),
//                                             at a use, a settling or a move
//                                             of the keychain (Moved)
//     Nobody   -> Held        Set with a refresh token, SetDemo (the file is
//                             made before the entry is written)
//     Held     -> Held        a renewal (same sign-in, new pair), an answer's
//                             fresh access token (SetAccessOf), Adopt of a
//                             pair kept at the last close
//     Held     -> Ending      Unmark (the sign-out's first step, or the
//                             store's finding of a lost data key)
//     Held|Ending -> Nobody   Take (sign-out, a refused renewal's wipe);
//                             Take(false) leaves EndedHere instead
//     Held     -> Held'       a sign-in over another (newSignIn: the old file
//                             goes, the new one is made, then the entry)
//     EndedHere -> Nobody     EndedKept, once the sign-in is kept to be ended
//
// ---- A sign-in to end (one writer: the proxy's endings)
//
//   InMemory   kept in memory only (the store refused it and no keychain
//              slot took it); tried again at every settling. A sign-out
//              whose ending is only here does not answer as completed.
//   InSlot     kept in a keychain slot "<account>.to-end.N" (base and pair).
//   InStore    kept as a row of the store's pending sign-outs.
//   InHand     being ended right now by one caller (a sign-out, a replay, the
//              close); nobody else asks the platform for it meanwhile.
//   Ended      the platform ended it (or refused its pair for good): its row,
//              slot or memory entry goes; it is never asked for again.
//   A renewal the platform gives on the way replaces the pair where it is
//   kept before the old one is let go.
//
// ---- Durable records, and what each means
//
//   keychain "signin"           the sign-in held: {"refresh","access",
//                               "demo"?, "id"?, "base"?}; no "id": an earlier
//                               version's entry (given a file when read, and
//                               not known until that version's list below
//                               has been read, since it may name it);
//                               no "base": made under the address in force
//                               when first read.
//   <data>/signins/<id>         the sign-in <id> is held here; removed first
//                               at its ending (needs no room on the disk),
//                               and, for the sign-ins held at the start,
//                               when the data key is found lost, before the
//                               store forgets that loss.
//   store pending sign-outs     sign-ins to end (InStore).
//   keychain "<account>.to-end.N"  sign-ins to end the store refused (InSlot).
//   keychain "<account>.to-end.slots"  how many slots, from the first, may
//                               hold one: a start reads those alone. Raised
//                               before a slot past it is written, lowered at
//                               a settling once the slots past the new count
//                               hold nothing; none: every slot is read (slots
//                               kept before there was a count, or a new
//                               computer), and the settling writes it.
//   keychain "<account>.to-end" an earlier version's list of sign-ins to end:
//                               read once a run, moved, and deleted only once
//                               the tokens owe the keychain nothing (it may
//                               name the entry's own sign-in, which the
//                               keychain has not let go of yet).
//   store "signin.end-held"     an earlier version's note of an ending: read
//                               once for the sign-in its digest names.
//   store held pair             a pair of the sign-in held that the keychain
//                               had not taken at the close: handed back
//                               (Adopt) at the next start, ended only once
//                               its sign-in has ended.
//   keychain data key entries   the store's key and the next one (datakey.h).
//   store "seal.check"          proves the data key; one the key does not open
//                               is the only record of a lost key, and goes
//                               only once the lost key's sign-in is recorded
//                               as ended (its file gone).
//   store wipe owed             a person's things not yet forgotten: nothing
//                               is served and nobody signs in until it goes.
//
// ---- Invariants (between moves)
//
//   1. NotKnown: nobody is signed in, no access token is handed out.
//   2. An entry names a file only once that file exists.
//   3. Held with a durable keychain: its file exists, or making it is owed.
//   4. Ending and EndedHere: the sign-in's file is gone or its removal is owed.
//   5. A sign-in held carries the address it was made under; its tokens go
//      to no other address.
//   6. Whatever failed or did not answer is owed (Owed()), and tried again
//      at every settling and once at the close.
//   7. A sign-in to end is kept (memory, slot or store) before it is asked
//      for, and let go only once the platform ended it.
//   8. No slot at or past the count of the slots in use holds a sign-in to
//      end, whichever count the keychain holds (one on its way may land).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkora::auth {

class Tokens;

enum class HeldState { NotKnown, Nobody, Held, Ending, EndedHere };

std::string_view NameOf(HeldState s);

// The state of the sign-in that `t` holds now, read under its lock without
// asking the keychain anything.
HeldState StateOf(Tokens& t);

// Each invariant of the sign-in held that does not hold of `t` now, in
// words; empty when all hold. Reads under the tokens' lock only.
std::vector<std::string> BrokenInvariants(Tokens& t);

}  // namespace velkora::auth
