// Opening a signed bundle of the built-in web client's size (about 26 MB)
// against the floor it cannot beat: reading the file and one Ed25519 verify
// of its bytes. The goal is at most 1.3 times the floor.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/format.h"
#include "update/signature.h"
#include "update/state.h"
#include "update/test_support.h"

namespace {

using namespace velkora;
using namespace velkora::update;

// The same string is written into the manifest, names the zip and its .sig, and is the version
// BM_Open asks for, so a change here moves them together.
constexpr std::string_view kVersion = "2026.12.1.900";

struct Fixture {
  Fixture() {
    dir = data / "bundles";
    std::filesystem::create_directories(dir);
    testsupport::TempDir tmp;
    const std::string tree = tmp / "tree";
    std::filesystem::create_directories(tree + "/assets");
    testsupport::WriteFile(
        tree + "/desktop-manifest.json",
        Sprintf(R"({"version": %q, "min_shell_api": 1, "variant": "quenlo"})", kVersion));
    testsupport::WriteFile(tree + "/index.html", "<!doctype html>");
    // 26 chunks of 1 MiB, 27,262,976 bytes in all, each made from its own seed (1 to 26).
    for (int i = 0; i < 26; ++i) {
      testsupport::WriteFile(Sprintf("%s/assets/chunk%d.bin", tree, i),
                             testsupport::Pattern(1 << 20, static_cast<unsigned>(i + 1)));
    }
    const std::string zip = Sprintf("%s/%s.zip", dir, kVersion);
    // Zipping from inside the tree keeps the entry names relative to its root, such as index.html.
    // A constructor returns no error, so a failed zip ends the process.
    if (std::system(Sprintf("cd %s && zip -q -X -r %s .", tree, zip).c_str()) != 0) std::abort();
    // The signature covers the finished zip's bytes, so this must come after the zip is written.
    testsupport::WriteFile(zip + ".sig", testing::Sign(testsupport::ReadFile(zip)));
    m.Dir = dir;
    m.Key = testing::DevKey();
    // Variant and ShellAPI repeat the manifest's "quenlo" and 1.
    m.Variant = "quenlo";
    m.ShellAPI = 1;
  }
  testsupport::TempDir data;
  std::string dir;
  Manager m;
};

// Built on the first call, which both benchmarks make before their timed loops, then shared by
// them.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Open(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto tree = ManagerTestPeer::Open(f.m, std::string(kVersion));
    if (!tree) state.SkipWithError(tree.error().Text().c_str());
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);

void BM_ReadAndVerify(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string zip = Sprintf("%s/%s.zip", f.dir, kVersion);
  for (auto _ : state) {
    auto bytes = readRegularFile(zip);
    auto sig = readRegularFile(zip + ".sig");
    // The two reads are tested first, so Verify is given bytes only when both files were read.
    if (!bytes || !sig || !Verify(f.m.Key, *bytes, *sig)) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadAndVerify)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
