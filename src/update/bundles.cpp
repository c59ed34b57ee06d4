// The web-client bundles: downloading and proving a newer one during a
// check, choosing the one to serve at start, and promoting it once the web
// client reports that it started.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/format.h"
#include "fetch/getter.h"
#include "instance/messages.h"
#include "json/json.h"
#include "update/manager.h"
#include "update/signature.h"
#include "update/state.h"
#include "update/version.h"
#include "webapp/zip_tree.h"

namespace velkora::update {

namespace msg = instance::messages;

namespace {

void removeQuietly(const std::string& path) {
  std::remove(path.c_str());
}

// The newest bundle version the computer already has or is trying.
std::string newestKnown(const std::string& builtIn, const State& s) {
  std::string newest = builtIn;
  // Counting the pending and trying versions too keeps a bundle that is already waiting or on
  // trial from being downloaded again.
  for (const std::string* v : {&s.Good, &s.Pending, &s.Trying}) {
    if (Newer(*v, newest)) newest = *v;
  }
  return newest;
}

}  // namespace

std::string Manager::zipPath(const std::string& version) const {
  return Dir + "/" + version + ".zip";
}

// The state lock is held to decide and again to record, but not during the download, so Ready can
// run meanwhile. downloading_ tells its cleanup which files to leave alone.
Result<void> Manager::bundleStep(const Context& ctx, const update::Bundle& b) {
  {
    std::scoped_lock lock(stateMu_);
    const State s = readState(Dir);
    if (b.Version.empty() || !Newer(b.Version, newestKnown(Embedded.Version, s))) return Ok();
    if (s.IsBad(b.Version) || b.MinShellAPI > ShellAPI) return Ok();
    if (auto ok = checksummed(b.URL, b.SHA256, b.Size, b.Sig); !ok) return ok;
    // A bundle that can never prove itself is refused before its download,
    // not fetched in full at every check only to be deleted again.
    if (auto sig = signatureBytes(b.Sig); !sig) return Fail(sig.error());
    downloading_ = b.Version;
  }
  // Takes the state lock itself, so it is called only where that lock is not held. Every failing
  // return after downloading_ is set goes through it; otherwise the cleanup would go on sparing
  // that version.
  auto done = [this] {
    std::scoped_lock lock(stateMu_);
    downloading_.clear();
  };
  const std::string zip = zipPath(b.Version);
  fetch::Getter getter;
  getter.Client = Client;
  if (auto ok = getter.ToFile(ctx, b.URL, zip, b.SHA256); !ok) {
    done();
    return ok;
  }
  if (auto ok = writeFileAtomic(zip + ".sig", b.Sig); !ok) {
    done();
    return ok;
  }
  // Opens the bundle by the same path as Boot, so it becomes pending only after its signature,
  // archive and manifest have passed.
  if (auto tree = open(b.Version); !tree) {
    removeQuietly(zip);
    removeQuietly(zip + ".sig");
    done();
    return Fail(tree.error());
  }
  std::scoped_lock lock(stateMu_);
  downloading_.clear();
  // Read afresh, since Ready may have written during the download; saving the earlier copy would
  // undo its promotion.
  State s = readState(Dir);
  s.Pending = b.Version;
  return writeState(Dir, s);
}

Result<std::shared_ptr<const webapp::Tree>> Manager::open(const std::string& version) const {
  const std::string zip = zipPath(version);
  auto bytes = readRegularFile(zip);
  if (!bytes) return Fail(bytes.error());
  auto sig = readRegularFile(zip + ".sig");
  if (!sig) return Fail(sig.error());
  // The signature is checked over the whole file before the zip reader parses any of it.
  if (auto ok = Verify(Key, *bytes, *sig); !ok) return Fail(ok.error());
  auto tree = webapp::OpenZip(std::move(*bytes));
  if (!tree) return Fail(tree.error());
  auto m = ReadManifest(**tree);
  if (!m) return Fail(m.error());
  // A properly signed bundle is still refused when it lies under another version's name.
  if (m->Version != version) return Fail(Errorf("bundle kept as %s is %s", version, m->Version));
  if (auto ok = fits(m->Version, m->MinShellAPI, m->Variant); !ok) return Fail(ok.error());
  return tree;
}

Result<void> Manager::fits(const std::string& version, std::int64_t minShellAPI,
                           const std::string& variant) const {
  if (variant != Variant) return Fail(Errorf("bundle for %s, this is %s", variant, Variant));
  if (minShellAPI > ShellAPI) {
    return Fail(
        Errorf("bundle %s needs shell API %d; this shell has %d", version, minShellAPI, ShellAPI));
  }
  return Ok();
}

// Returns null when the built-in tree is to be served.
std::shared_ptr<const webapp::Tree> Manager::Boot() {
  std::error_code ec;
  std::filesystem::create_directories(Dir, ec);
  if (!ec) ::chmod(Dir.c_str(), 0700);
  if (ec) {
    log().Warn(msg::kBundlesFolder, {{"err", Errorf("mkdir %s: %s", Dir, ec.message())}});
    return nullptr;
  }
  std::string tried;
  std::string good;
  {
    std::scoped_lock lock(stateMu_);
    State s = readState(Dir);
    // Ready clears this name, so one still here belongs to a run whose client did not report.
    if (!s.Trying.empty()) {
      log().Warn(msg::kLastUpdateFailed, {{"bundle", s.Trying}});
      s.AddBad(s.Trying);
      s.Trying.clear();
    }
    if (!s.Pending.empty() && !s.IsBad(s.Pending)) {
      // Saved as trying before the bundle is opened or served, so a crash from here on leaves the
      // mark that the next start looks for.
      s.Trying = s.Pending;
      s.Pending.clear();
      tried = s.Trying;
    }
    (void)writeState(Dir, s);
    good = s.Good;
  }
  if (good == tried) good.clear();
  // The bundle on trial goes first and the good one is the fallback. One no newer than the
  // built-in client is passed over without being marked bad.
  for (const std::string& candidate : {tried, good}) {
    if (candidate.empty() || !Newer(candidate, Embedded.Version)) continue;
    auto tree = open(candidate);
    if (tree) {
      std::scoped_lock lock(mu_);
      running_ = candidate;
      return *tree;
    }
    log().Warn(msg::kBundleUnusable, {{"bundle", candidate}, {"err", tree.error()}});
    std::scoped_lock lock(stateMu_);
    State s = readState(Dir);
    s.AddBad(candidate);
    if (s.Good == candidate) s.Good.clear();
    if (s.Trying == candidate) s.Trying.clear();
    (void)writeState(Dir, s);
  }
  return nullptr;
}

void Manager::Ready() {
  {
    std::scoped_lock lock(mu_);
    // After a fallback the client that reports is the built-in one, so its report says nothing
    // about the bundle on trial.
    if (fellBack_) return;
  }
  std::scoped_lock lock(stateMu_);
  State s = readState(Dir);
  if (s.Trying.empty()) return;
  s.Good = s.Trying;
  s.Trying.clear();
  // If the promotion cannot be saved, the files stay, since the state on disk still names the
  // older good bundle.
  if (!writeState(Dir, s)) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(Dir, ec);
  if (ec) return;
  static constexpr std::array<std::string_view, 4> kEndings = {".zip.sig", ".zip", ".zip.part",
                                                               ".zip.part.json"};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    for (std::string_view ending : kEndings) {
      // A name that is only an ending carries no version and is left alone.
      if (name.size() <= ending.size() || !name.ends_with(ending)) continue;
      const std::string version = name.substr(0, name.size() - ending.size());
      if (version != s.Good && version != s.Pending && version != downloading_) {
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
      }
      break;
    }
  }
}

}  // namespace velkora::update
