// The build settings checked into one Build record, and what follows from it:
// the edition's names, this installation's identifier, the self-update's
// platform key and the learner edition's API base.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/build_settings.h"

namespace velkora::config {

// A parsed absolute address. Text is its standard text form; Path is empty
// when the address has nothing after its host.
struct URL {
  std::string Scheme;  // lower case
  std::string Host;    // as written, IPv6 literals in brackets
  std::string Port;    // empty when none is given
  std::string Path;
  std::string Query;     // without "?"
  std::string Fragment;  // without "#"
  std::string Text;

  // The host without brackets.
  std::string Hostname() const;
  const std::string& String() const { return Text; }
};

using PublicKey = std::array<std::uint8_t, 32>;

struct EditionNames {
  std::string Title;          // the window title, "velkora Quenlo"
  std::string ID;             // the application identifier
  std::string CapitalisedID;  // the program name given to the window toolkit on Linux
};

struct Build {
  std::string Variant;
  URL API;
  URL Feed;
  std::string Version;
  PublicKey UpdateKey{};

  // "drassin" gives the school edition's names, anything else the learner edition's.
  EditionNames Names() const;
};

// The settings this program was built with, through Parse.
Result<Build> Load();

// Checks all five settings and answers every problem, one a line, in the
// order variant, api, feed, version, update key.
Result<Build> Parse(std::string_view variant, std::string_view api, std::string_view feed,
                    std::string_view version, std::string_view updateKey);

// An https address, or http to this computer or to a container's host machine.
Result<URL> httpsURL(std::string_view name, std::string_view text,
                     std::string_view containerHostPrefix = buildContainerHostPrefix);

// The credential store's service name and the single-instance identifier:
// the package family name when there is one, else the lower-case identifier.
std::string installID(const EditionNames& names, std::string_view packageFamily);

// The self-update's platform key; empty when a package manager updates the
// program (a packaged app, or FLATPAK_ID set).
std::string platform(std::string_view packageFamily);

// Whether this build must not check for updates: it carries the test update
// key, whose private half anybody can read in the source tree, and its feed
// lies on the platform's own feed host, where a feed signed with that key
// would be installed. `testKey` and `platformFeed` are the build's own unless
// given.
bool UpdatesOff(const Build& b, std::string_view testKey = buildTestUpdateKey,
                std::string_view platformFeed = buildPlatformFeed);

// The address's text without any trailing "/".
std::string trimSlash(const URL& address);

}  // namespace velkora::config
