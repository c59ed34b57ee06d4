// The update feed: the signed JSON document that names the newest web-client
// bundle and the newest shell, and how long it may be believed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkora::update {

// One downloadable file of the feed.
struct Artifact {
  std::string URL;        // url
  std::string SHA256;     // sha256: 64 hexadecimal digits of the file's SHA-256
  std::int64_t Size = 0;  // size: informative only
  std::string Sig;        // sig: base64 Ed25519 signature of the file (bundles)
};

// The newest shell and its installers by platform key.
struct Shell {
  std::string Version;
  std::map<std::string, Artifact> Artifacts;
};

// The newest web-client bundle; its artifact keys sit directly inside it.
struct Bundle : Artifact {
  std::string Version;
  std::int64_t MinShellAPI = 0;
};

struct Feed {
  std::string Variant;
  update::Shell Shell;
  update::Bundle Bundle;
  std::string Expires;  // RFC 3339; empty when the feed gives none
};

// Decodes a feed: keys matched without regard to case, unknown keys passed
// over, every known key of its own JSON type (null counts as absent).
Result<Feed> parseFeed(std::string_view text);

// The check that an artifact names a file by its digest: its SHA-256 text
// must be 64 hexadecimal digits, or "the feed names <url> with no sha256".
Result<void> checksummed(std::string_view url, std::string_view sha256, std::int64_t size,
                         std::string_view sig);

}  // namespace velkora::update
