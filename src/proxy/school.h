// The school edition's choice of school: the chosen school as kept in the
// store, the school's host as the user types it, and the school's API base.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"
#include "http/headers.h"
#include "http/uri.h"
#include "json/json_fwd.h"

namespace velkora::proxy {

// The chosen school, kept as JSON under the setting "school" ("" is none).
struct School {
  std::string Address;  // the school's host, lower case, no scheme, port or path
  std::string Name;     // for display
  std::string Slug;     // never empty in a stored choice
};

// The record with its keys in field order, and back (missing keys stay empty).
void to_json(json::Json& j, const School& s);
void from_json(const json::Json& j, School& s);

// Why the school cannot change now: the sign-in held could not be ended
// here first, and its tokens must never reach another school.
struct schoolRefusal {
  int status = 503;
  std::string_view text;
};
inline constexpr std::string_view kSchoolKeychainSilentText =
    "This computer's keychain is not answering, so the sign-in kept here cannot be ended before "
    "the school changes, and the school stays as it is. If your keyring is locked, unlock it; "
    "then try again.";
inline constexpr std::string_view kSchoolSignOutUnrecordedText =
    "Signing out could not be completed on this computer, so the school stays as it is. Free "
    "some space on the disk, or make it writable again, then try again.";
// The store refuses writes, so the school's change could not be kept: the
// school stays as it is and nothing else changed, or, once the learner was
// signed out, the learner is told so.
inline constexpr std::string_view kSchoolUnrecordedText =
    "This computer's storage refuses writes, so the school stays as it is and nothing was "
    "changed. Free some space on the disk, or make it writable again, then try again.";
inline constexpr std::string_view kSchoolUnrecordedSignedOutText =
    "You're signed out, but this computer's storage refuses writes, so the school stays as it "
    "is. Free some space on the disk, or make it writable again, then try again.";
// What a sign-in is told that was made at the school in force before the
// school changed: it is ended there, not kept.
inline constexpr std::string_view kSignInOfAnotherSchoolText =
    "The school changed while you were signing in, so that sign-in was not kept. Sign in again.";

// The setting that holds the choice.
inline constexpr std::string_view kSchoolSetting = "school";
// How many changes of school that sign out first were begun here, in
// decimal: written before the sign-out, as the proof that the store takes
// writes. Nothing else reads it; a wipe leaves it.
inline constexpr std::string_view kSchoolChangesSetting = "school.changes";

// The labels of the platform's own hosts, never a school's.
bool reservedLabel(std::string_view label);

// The school's host from what the user typed, or an error meant for the user.
Result<std::string> schoolAddress(const http::URI& finder, std::string_view typed);

// The school's API base: the finder's scheme, the school host and the
// finder's port when it names one; no path, no trailing "/".
std::string SchoolBase(const http::URI& finder, std::string_view host);

// The first value of `name` in a raw query, decoded ("+" is a blank); "" when
// absent.
std::string queryValue(std::string_view rawQuery, std::string_view name);
// Escapes text as one query value: every byte but the unreserved ones is
// written as "%XX", so a blank is "%20".
std::string queryEscape(std::string_view text);

// One anonymous answer of the platform.
struct jsonAnswer {
  std::string body;
  int status = 0;
};

// A writer that lets a whole route run inside another: the headers and the
// body pass through, the status line is dropped (the outer route writes its own).
class statusDropped final : public http::ResponseWriter {
 public:
  explicit statusDropped(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int) override {}
  Result<void> Write(std::string_view data) override { return inner_.Write(data); }

 private:
  http::ResponseWriter& inner_;
};

}  // namespace velkora::proxy
