/*
 * Keeps the web client and the shell up to date from a signed feed. Check fetches the feed and its
 * signature, verifies them before parsing, tests variant and expiry, then takes the bundle step
 * and the shell step, stopping at the first failure. Run repeats Check until its context ends, and
 * Recheck can cut short the wait after a failure. A finished shell download leaves its path and
 * digest for Apply, which starts it. mu_ guards what Status reports, while stateMu_ covers the
 * saved feed expiry.
 */
#include "update/manager.h"

#include <cstdio>

#include "base/format.h"
#include "fetch/getter.h"
#include "http/status.h"
#include "instance/messages.h"
#include "json/json.h"
#include "text/timefmt.h"
#include "update/installer.h"
#include "update/signature.h"
#include "update/state.h"
#include "update/version.h"

namespace velkora::update {

const Error ErrFeedExpired("update: the feed has expired");
const Error ErrFeedOlder("update: the feed is older than one already seen");

namespace msg = instance::messages;

namespace {

// A feed or its signature is small; anything longer is cut here, so its
// signature no longer matches.
constexpr size_t kSmallFileLimit = 1 << 20;

// Any status but 200 is an error that names the URL, as in "<url>: 404 Not Found", so an error
// page is never taken for a feed.
Result<std::string> fetchSmall(const Context& ctx, const http::Client& client,
                               const std::string& url) {
  auto resp = client.Get(ctx, url);
  if (!resp) return Fail(resp.error());
  if (resp->Status() != 200) {
    const std::string line = Sprintf("%d %s", resp->Status(), http::StatusText(resp->Status()));
    return Fail(Errorf("%s: %s", url, line));
  }
  return resp->ReadAtMost(kSmallFileLimit);
}

}  // namespace

// shell_new and error are left out when empty, so a reader must treat them as optional. The other
// four keys are always present.
json::Json Status::ToJSON() const {
  json::Json doc = json::Json::object();
  doc["bundle"] = Bundle;
  doc["shell"] = ShellVersion;
  if (!ShellNew.empty()) doc["shell_new"] = ShellNew;
  doc["restart_ready"] = RestartReady;
  doc["package_update"] = PackageUpdate;
  if (!Error.empty()) doc["error"] = Error;
  return doc;
}

std::string Status::JSONText() const {
  return json::Write(ToJSON());
}

std::int64_t Manager::nowNs() const {
  return Now ? Now->NowNs() : DefaultClock()->NowNs();
}

logging::Logger& Manager::log() const {
  if (Log) return *Log;
  // Static, so the returned reference stays valid after the call.
  static const std::shared_ptr<logging::Logger> nowhere = logging::Discard();
  return *nowhere;
}

Result<void> Manager::Check(const Context& ctx) {
  auto body = fetchSmall(ctx, Client, FeedURL);
  if (!body) return Fail(body.error());
  auto sig = fetchSmall(ctx, Client, FeedURL + ".sig");
  if (!sig) return Fail(sig.error());
  // The signature is checked over the raw bytes, before the parser or any later step sees them.
  if (auto ok = Verify(Key, *body, *sig); !ok) return ok;
  auto feed = parseFeed(*body);
  if (!feed) return Fail(feed.error());
  if (feed->Variant != Variant) return Fail(Errorf("feed is for %s", feed->Variant));
  if (auto ok = checkExpiry(feed->Expires); !ok) return ok;
  {
    // Cleared once the feed is accepted, before the downloads. A feed refused earlier leaves the
    // last error standing until Run replaces it.
    std::scoped_lock lock(mu_);
    lastErr_.clear();
  }
  if (auto ok = bundleStep(ctx, feed->Bundle); !ok) {
    return Fail(Errorf("bundle: %w", ok.error()));
  }
  return shellStep(ctx, feed->Shell.Version, feed->Shell.Artifacts);
}

Result<void> Manager::checkExpiry(const std::string& expires) {
  auto refuse = [this](Error e) -> Result<void> {
    log().Warn(msg::kUpdateFeedRefused, {{"err", e}});
    return Fail(std::move(e));
  };
  // Held from the read to the write, so two checks cannot both compare with the old expiry and
  // then overwrite each other.
  std::scoped_lock lock(stateMu_);
  State s = readState(Dir);
  // A feed without an expiry passes only until one with an expiry has been accepted. After that,
  // leaving it out would get round the age test below.
  if (expires.empty()) {
    if (s.FeedExpires.empty()) return Ok();
    return refuse(Errorf("%w: it has no expiry, and one that expires %s was seen", ErrFeedOlder,
                         s.FeedExpires));
  }
  auto at = text::ParseRFC3339(expires);
  if (!at) return refuse(Errorf("update: the feed's expiry %q is not a time", expires));
  const text::Time now = text::Time::FromUnixNs(nowNs());
  if (now >= *at) {
    return refuse(Errorf("%w (%s; this computer's clock says %s)", ErrFeedExpired, expires,
                         text::FormatUTCSeconds(now)));
  }
  // Catches an older feed that has not expired yet: once one expiring on 9 May was accepted, one
  // expiring on 8 May is refused even on 1 May. A saved text that does not parse counts as nothing
  // seen.
  if (auto seen = text::ParseRFC3339(s.FeedExpires); seen) {
    if (*at < *seen) {
      return refuse(Errorf("%w: it expires %s, and one that expires %s was seen", ErrFeedOlder,
                           expires, s.FeedExpires));
    }
    if (*at == *seen) return Ok();
  }
  s.FeedExpires = text::FormatUTCNano(*at);
  return writeState(Dir, s);
}

void Manager::Run(const Context& ctx, std::chrono::milliseconds interval) {
  while (true) {
    // Drops a request made before this check, which answers it anyway. One that arrives during the
    // check stays pending and ends the wait after a failure at once.
    recheck_.TryTake();
    // A check that throws is a failed one: logged, and the loop goes on.
    Result<void> checked = Ok();
    if (auto threw = logging::RunCaught(log(), "update check", [&] { checked = Check(ctx); })) {
      checked = Fail(*threw);
    }
    const bool failed = !checked && !checked.error().Is(ErrCanceled);
    if (failed) {
      {
        std::scoped_lock lock(mu_);
        lastErr_ = checked.error().Text();
      }
      log().Info(msg::kUpdateCheck, {{"err", checked.error()}});
    }
    if (beforeWait_) beforeWait_(failed);
    // Only a failed check lets Recheck wake the loop. After a good one the full interval is slept,
    // and a request made meanwhile is dropped at the top.
    if (failed) {
      if (recheck_.Wait(ctx, interval) == Signal::Woke::Done) return;
    } else if (!ctx.Sleep(interval)) {
      return;
    }
    if (ctx.Done()) return;
  }
}

void Manager::Recheck() {
  recheck_.Notify();
}

update::Status Manager::Status() const {
  std::scoped_lock lock(mu_);
  update::Status s;
  // An empty running_ stands for the embedded bundle, which is also how FellBack switches the
  // report back to it.
  s.Bundle = running_.empty() ? Embedded.Version : running_;
  s.ShellVersion = Shell;
  s.ShellNew = shellNew_;
  s.RestartReady = !installer_.empty();
  s.PackageUpdate = !shellNew_.empty() && Platform.empty();
  s.Error = lastErr_;
  return s;
}

void Manager::FellBack() {
  std::scoped_lock lock(mu_);
  running_.clear();
  fellBack_ = true;
}

std::string Manager::installerPath(const std::string& version) const {
#ifdef _WIN32
  constexpr std::string_view kSuffix = ".exe";
#else
  constexpr std::string_view kSuffix = "";
#endif
  // For example <Dir>/velkora-quenlo-1.1.0-linux-amd64, with .exe added on Windows.
  return Sprintf("%s/velkora-%s-%s-%s%s", Dir, Variant, version, Platform, kSuffix);
}

Result<void> Manager::shellStep(const Context& ctx, const std::string& version,
                                const std::map<std::string, Artifact>& artifacts) {
  if (!Newer(version, Shell)) return Ok();
  {
    // Stored before the platform is looked at, so the newer version is reported even when nothing
    // can be downloaded for it.
    std::scoped_lock lock(mu_);
    shellNew_ = version;
  }
  if (Platform.empty()) return Ok();
  const auto found = artifacts.find(Platform);
  if (found == artifacts.end()) return Ok();
  const Artifact& a = found->second;
  if (auto ok = checksummed(a.URL, a.SHA256, a.Size, a.Sig); !ok) return ok;
  const std::string path = installerPath(version);
  fetch::Getter getter;
  getter.Client = Client;
  if (auto ok = getter.ToFile(ctx, a.URL, path, a.SHA256); !ok) return ok;
  // Locked only after the download, so Status need not wait for the network. Path and digest
  // change together, and Apply never sees one without the other.
  std::scoped_lock lock(mu_);
  installer_ = path;
  installSHA_ = a.SHA256;
  return Ok();
}

Result<void> Manager::Apply() {
  std::string path;
  std::string sha;
  {
    // Copied out so that the lock is not held while the installer is hashed and started. After a
    // successful start both stay set, and RestartReady with them.
    std::scoped_lock lock(mu_);
    path = installer_;
    sha = installSHA_;
  }
  if (path.empty()) return Fail("no update is ready");
  auto started = ApplyInstaller(path, sha, beforeStart_);
  if (started) return Ok();
  if (started.error().Is(ErrInstallerChanged)) {
    {
      std::scoped_lock lock(mu_);
      // A check running meanwhile may have stored a newer installer, which must not be forgotten
      // because the old one was refused.
      if (installer_ == path) {
        installer_.clear();
        installSHA_.clear();
      }
    }
    std::remove(path.c_str());
    const auto slash = path.find_last_of('/');
    log().Error(msg::kInstallerChanged,
                {{"file", slash == std::string::npos ? path : path.substr(slash + 1)}});
  }
  return started;
}

}  // namespace velkora::update
