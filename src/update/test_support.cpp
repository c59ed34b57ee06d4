/*
 * Builds the surroundings the update tests run in, using outside tools for what the code under
 * test has to verify: openssl signs, zip packs, sha256sum hashes and nginx serves. A test usually
 * makes a Bench, passes a MakeBundle archive to BundleEntry, wraps the entry with Feed, publishes
 * it with ServeFeed and runs a manager from NewManager. Set-up failures are thrown as exceptions,
 * so they don't pass for results of the code under test.
 */
#include "update/test_support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/format.h"
#include "text/encoding.h"
#include "text/timefmt.h"

namespace velkora::update::testing {

void MemorySink::Write(std::string_view record) {
  std::scoped_lock lock(mu_);
  text_.append(record);
}

std::string MemorySink::Text() const {
  std::scoped_lock lock(mu_);
  return text_;
}

// Counts lines, not occurrences: "a a\nb a\n" holds "a" three times but gives 2. A last line
// without a line feed counts too.
int MemorySink::Count(std::string_view part) const {
  std::scoped_lock lock(mu_);
  int n = 0;
  size_t start = 0;
  while (start < text_.size()) {
    size_t end = text_.find('\n', start);
    if (end == std::string::npos) end = text_.size();
    if (std::string_view(text_).substr(start, end - start).find(part) != std::string_view::npos) {
      ++n;
    }
    start = end + 1;
  }
  return n;
}

namespace {

// Runs through the shell with paths unquoted, so these must hold no blanks. Only a normal exit
// with status 0 passes; a command ended by a signal throws as well.
void run(const std::string& command) {
  const int rc = std::system(command.c_str());
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

}  // namespace

std::string Sign(std::string_view data) {
  TempDir tmp;
  WriteFile(tmp / "data", data);
  // -rawin signs the message itself rather than a digest, which matches how Verify passes the data
  // in whole.
  run(Sprintf("openssl pkeyutl -sign -rawin -inkey %s/update_test_key.pem -in %s -out %s",
              VELKORA_CONFIG_TESTDATA, tmp / "data", tmp / "sig"));
  return text::Base64Encode(ReadFile(tmp / "sig"));
}

config::PublicKey DevKey() {
  const std::string path = std::string(VELKORA_CONFIG_TESTDATA) + "/update_test_key.pem";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("no development key at " + path);
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  config::PublicKey key{};
  size_t len = key.size();
  // `len` goes in as the room available and comes back as the length written, so the last
  // comparison catches a key shorter than PublicKey.
  const bool ok = pkey != nullptr && EVP_PKEY_get_raw_public_key(pkey, key.data(), &len) == 1 &&
                  len == key.size();
  // Freed before the throw so that no path leaks it; freeing null does nothing, which covers an
  // unreadable PEM file.
  EVP_PKEY_free(pkey);
  if (!ok) throw std::runtime_error("unreadable development key");
  return key;
}

std::string MakeBundle(std::string_view version, std::string_view variant, int minShellAPI) {
  TempDir tmp;
  const std::string tree = tmp / "tree";
  run(Sprintf("cp -R %s %s", VELKORA_DIST, tree));
  // Replaces the copied manifest, so bundles differ only in what their manifest says.
  WriteFile(tree + "/desktop-manifest.json",
            Sprintf("{\"version\": %q, \"min_shell_api\": %d, \"variant\": %q}", version,
                    minShellAPI, variant));
  // Zipping from inside the folder keeps entry names relative to it, which puts the manifest at
  // the archive's root.
  run(Sprintf("cd %s && zip -q -X -r %s .", tree, tmp / "b.zip"));
  return ReadFile(tmp / "b.zip");
}

Bench::Bench() {
  // Only names the folder under `data`; the constructor doesn't create it.
  dir = data / "bundles";
  log = std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Sink>>{sink}, clock);
  // Made before nginx starts; ServeFeed writes into the quenlo folder.
  run(Sprintf("mkdir -p %s/quenlo %s/drassin", served.Path(), served.Path()));
  auto started = testsupport::Nginx::Start(served.Path());
  if (!started) throw std::runtime_error(started.error().Text());
  nginx_ = std::move(*started);
}

void Bench::Serve(std::string_view name, std::string_view data) const {
  WriteFile(served / name, data);
}

void Bench::ServeFeed(std::string_view feed) const {
  ServeFeed(feed, Sign(feed));
}

// Takes the signature separately, so a test can serve one that doesn't match the feed.
void Bench::ServeFeed(std::string_view feed, std::string_view sig) const {
  Serve("quenlo/feed.json", feed);
  Serve("quenlo/feed.json.sig", sig);
}

std::string Bench::BundleEntry(std::string_view version, const std::string& zip,
                               std::string_view path) const {
  const std::string name = Sprintf("%s.zip", version);
  Serve(name, zip);
  std::string sha;
  {
    TempDir tmp;
    WriteFile(tmp / "z", zip);
    run(Sprintf("sha256sum %s | cut -c1-64 > %s", tmp / "z", tmp / "sum"));
    sha = ReadFile(tmp / "sum").substr(0, 64);
  }
  // The zip is stored at the top of the served folder whatever `path` is; `path` only changes the
  // address in the entry and must bring its own slashes.
  const std::string url = path.empty() ? URL(name) : nginx_->URL(std::string(path) + name);
  return Sprintf(
      R"({"version": %q, "min_shell_api": 1, "url": %q, "sha256": %q, "size": %d, "sig": %q})",
      version, url, sha, zip.size(), Sign(zip));
}

std::string Bench::Feed(std::string_view bundle, std::string_view shell) const {
  // The clock counts milliseconds and the formatter takes nanoseconds: 86,400,000 ms is one day,
  // and the factor of 1,000,000 converts the sum.
  const std::string expires = text::FormatUTCSeconds((clock->NowMs() + 86'400'000) * 1'000'000);
  // Bundle and shell go in unquoted, so they must already be JSON text, such as a BundleEntry
  // result or "null".
  return Sprintf(R"({"variant": "quenlo", "expires": %q, "bundle": %s, "shell": %s})", expires,
                 bundle, shell);
}

std::vector<std::string> Bench::Fetched() const {
  // Shared by all benches, so no marker name is used twice in a process.
  static std::atomic<int> markers{0};
  const std::string marker = Sprintf("marker-%d", ++markers);
  Serve(marker, "end");
  auto got = client.Get(Context::Background(), URL(marker));
  if (got) (void)got->ReadAll(1024);
  // The blank after the name keeps marker-1 from matching marker-10.
  const std::string line = Sprintf("GET /%s ", marker);
  // The log line may appear after the response has arrived, hence the polling: 500 rounds of 10
  // ms, about five seconds, before giving up.
  for (int i = 0; i < 500; ++i) {
    std::vector<std::string> lines = nginx_->Paths(0);
    auto at = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with(line); });
    if (at != lines.end()) {
      // Drops the marker and whatever follows it; the next line removes markers left by earlier
      // calls, so only the test's own requests remain.
      lines.erase(at, lines.end());
      std::erase_if(lines, [](const std::string& l) { return l.starts_with("GET /marker-"); });
      return lines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("nginx never logged the marker request");
}

std::unique_ptr<Manager> Bench::NewManager() const {
  auto m = std::make_unique<Manager>();
  // Managers from one bench share this folder, so a second one finds the state the first left
  // behind, as after a restart.
  m->Dir = dir;
  m->FeedURL = URL("quenlo/feed.json");
  m->Key = DevKey();
  m->Variant = "quenlo";
  m->Shell = "1.0.0";
  m->ShellAPI = 1;
  // The same version, API and variant that the manifest test expects of the built-in tree; keep
  // the two in step.
  m->Embedded.Version = "2026.11.21.1800";
  m->Embedded.MinShellAPI = 1;
  m->Embedded.Variant = "quenlo";
  m->Client = client;
  m->Log = log;
  m->Platform = "linux-amd64";
  m->Now = clock;
  return m;
}

}  // namespace velkora::update::testing
