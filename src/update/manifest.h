// The manifest of a web-client tree ("desktop-manifest.json" at its root):
// which version of the client it is, the shell it needs and its edition.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "webapp/tree.h"

namespace velkora::update {

struct Manifest {
  std::string Version;           // "version": dot-separated numbers
  std::int64_t MinShellAPI = 0;  // "min_shell_api": the lowest shell API the client needs
  std::string Variant;           // "variant": "quenlo" or "drassin"

  bool operator==(const Manifest&) const = default;
};

// The manifest's file name at the root of a tree.
inline constexpr std::string_view kManifestName = "desktop-manifest.json";

// A manifest is a few hundred bytes; past this one is refused unread.
inline constexpr std::uint64_t kMaxManifestBytes = 1u << 20;

// Decodes a manifest: a JSON object whose keys match without regard to case
// (the later one wins), unknown keys passed over, null taken as absent.
Result<Manifest> ParseManifest(std::string_view text);

// The tree's manifest, strictly: a missing file, one past kMaxManifestBytes
// and every decoding failure are errors.
Result<Manifest> ReadManifest(const webapp::Tree& tree);

// The tree's manifest; empty fields where ReadManifest fails.
Manifest manifestOf(const webapp::Tree& tree);

}  // namespace velkora::update
