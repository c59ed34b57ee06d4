#include "webapp/zip_tree.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "webapp/zip_testing.h"

namespace velkora::webapp {
namespace {

using testing::MakeZip;
using testing::ZipEntry;

// Bytes that deflate poorly and differ per file, so that a mixed-up read shows.
using testing::Noise;

TEST(ZipTree, ReadsStoredAndDeflatedFilesAndRefusesFolders) {
  std::string big(3 << 20, 'a');
  auto tree = OpenZip(MakeZip({
      {"assets/", "", true},
      {"assets/stored.bin", Noise(1000, 1), false},
      {"assets/deflated.txt", big, true},
      {"empty", "", true},
  }));
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  auto stored = (*tree)->ReadFile("assets/stored.bin");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, Noise(1000, 1));
  auto deflated = (*tree)->ReadFile("assets/deflated.txt");
  ASSERT_TRUE(deflated.has_value());
  EXPECT_EQ(*deflated, big);
  auto empty = (*tree)->ReadFile("empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  for (const char* name : {"assets", "assets/", "missing", "Assets/stored.bin", "/empty", "./empty",
                           "assets/../empty"}) {
    auto r = (*tree)->ReadFile(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().Is(ErrNoFile)) << name;
  }
}

TEST(ZipTree, RefusesBytesThatAreNoArchive) {
  EXPECT_FALSE(OpenZip("").has_value());
  EXPECT_FALSE(OpenZip("PK\x03\x04 but nothing more").has_value());
  std::string cut = MakeZip({{"a", "hello", true}});
  cut.resize(cut.size() - 10);  // the end of the central directory is gone
  EXPECT_FALSE(OpenZip(cut).has_value());
}

// A flipped byte in a stored entry's data is caught by its checksum.
TEST(ZipTree, AChangedEntryFailsItsChecksum) {
  std::string data = "the original words of the file";
  std::string zip = MakeZip({{"a.txt", data, false}});
  auto at = zip.find(data);
  ASSERT_NE(at, std::string::npos);
  zip[at] = 'T';
  auto tree = OpenZip(zip);
  ASSERT_TRUE(tree.has_value());
  auto r = (*tree)->ReadFile("a.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Is(ErrNoFile));
}

// A flipped byte inside deflated data fails the read, whichever check sees it.
TEST(ZipTree, DamagedDeflatedDataFails) {
  std::string data = Noise(4000, 9) + std::string(20000, 'r');
  std::string zip = MakeZip({{"a.bin", data, true}, {"b.txt", "untouched", true}});
  // The first entry's data starts after its 30-byte local header and name.
  zip[30 + 5 + 100] ^= 0x55;
  auto tree = OpenZip(zip);
  ASSERT_TRUE(tree.has_value());
  auto r = (*tree)->ReadFile("a.bin");
  EXPECT_FALSE(r.has_value());
  if (!r) {
    EXPECT_FALSE(r.error().Is(ErrNoFile));
  }
  auto other = (*tree)->ReadFile("b.txt");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, "untouched");
}

// Methods other than stored and deflated are read by libzip.
TEST(ZipTree, OtherMethodsAreReadThroughLibzip) {
  if (!zip_compression_method_supported(ZIP_CM_BZIP2, 1)) GTEST_SKIP() << "no bzip2 in libzip";
  std::string data = Noise(3000, 4) + std::string(9000, 'b');
  auto tree = OpenZip(MakeZip({{"a.bin", data, true, ZIP_CM_BZIP2}, {"b.bin", data, true}}));
  ASSERT_TRUE(tree.has_value());
  for (const char* name : {"a.bin", "b.bin"}) {
    auto r = (*tree)->ReadFile(name);
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().Text();
    EXPECT_EQ(*r, data) << name;
  }
}

// A stored entry is served from the archive's own bytes, and keeps failing
// once its checksum failed.
TEST(ZipTree, StoredEntriesAreViewsOfTheArchive) {
  std::string data = Noise(2048, 3);
  auto tree = OpenZip(MakeZip({{"a.bin", data, false}}));
  ASSERT_TRUE(tree.has_value());
  auto first = (*tree)->Open("a.bin");
  auto second = (*tree)->Open("a.bin");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->Bytes(), data);
  EXPECT_EQ(first->Bytes().data(), second->Bytes().data());

  std::string zip = MakeZip({{"a.bin", data, false}});
  zip[zip.find(data) + 7] ^= 1;
  auto bad = OpenZip(zip);
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE((*bad)->Open("a.bin").has_value());
  EXPECT_FALSE((*bad)->Open("a.bin").has_value());
}

// An entry whose directory claims fewer bytes than it holds is read whole
// or refused, never cut short silently to the claim.
TEST(ZipTree, DirectorySizesAreNotTrusted) {
  std::string data(5000, 'z');
  std::string zip = MakeZip({{"a.txt", data, false}});
  // The central directory's uncompressed size of the one entry (offset 24 in
  // its record) claims 10 bytes.
  auto cd = zip.find("PK\x01\x02");
  ASSERT_NE(cd, std::string::npos);
  zip[cd + 24] = 10;
  zip[cd + 25] = 0;
  zip[cd + 26] = 0;
  zip[cd + 27] = 0;
  auto tree = OpenZip(zip);
  if (!tree) return;  // refusing the archive is as good
  auto r = (*tree)->ReadFile("a.txt");
  if (r) {
    EXPECT_EQ(*r, data);
  }
}

// A hostile archive's entry whose headers claim a gigabyte is refused on its
// claim, before anything is inflated (inflating would first make room for it).
TEST(ZipTree, AnEntryClaimingAGigabyteIsRefusedBeforeItInflates) {
  // Noise hardly deflates, so a megabyte of it may claim up to a gigabyte.
  std::string zip = MakeZip({{"big.json", Noise(1'050'000, 5), true}, {"small.txt", "ok", true}});
  constexpr std::uint32_t kClaim = 1u << 30;
  testing::ClaimSize(zip, "big.json", kClaim);
  auto tree = OpenZip(zip);
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  auto r = (*tree)->ReadFile("big.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTooLarge)) << r.error().Text();
  EXPECT_EQ(r.error().Text(),
            "zip big.json: file too large to read whole (more than 67108864 bytes)");
  auto opened = (*tree)->Open("big.json");
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().Is(ErrTooLarge));
  // The rest of the tree reads as ever.
  auto small = (*tree)->ReadFile("small.txt");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, "ok");
}

// A reader's own limit holds on every road an entry is read by: stored,
// deflated and through libzip.
TEST(ZipTree, OpenAtMostRefusesPastItsLimitOnEveryRoad) {
  const std::string data = Noise(3000, 6) + std::string(9000, 'c');
  std::vector<ZipEntry> entries = {{"stored.bin", data, false}, {"deflated.bin", data, true}};
  const bool bzip2 = zip_compression_method_supported(ZIP_CM_BZIP2, 1);
  if (bzip2) entries.push_back({"bzip2.bin", data, true, ZIP_CM_BZIP2});
  auto tree = OpenZip(MakeZip(entries));
  ASSERT_TRUE(tree.has_value());
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    auto whole = (*tree)->OpenAtMost(e.name, data.size());
    ASSERT_TRUE(whole.has_value()) << whole.error().Text();
    EXPECT_EQ(whole->Bytes(), data);
    auto past = (*tree)->OpenAtMost(e.name, data.size() - 1);
    ASSERT_FALSE(past.has_value());
    EXPECT_TRUE(past.error().Is(ErrTooLarge)) << past.error().Text();
  }
  auto missing = (*tree)->OpenAtMost("missing", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNoFile));
}

// Through libzip, an entry that holds more than its directory claims is
// refused once it passes the limit, not read on to its end.
TEST(ZipTree, AnEntryHoldingMoreThanItClaimsStopsAtTheLimit) {
  if (!zip_compression_method_supported(ZIP_CM_BZIP2, 1)) GTEST_SKIP() << "no bzip2 in libzip";
  const std::string data(200'000, 'd');
  std::string zip = MakeZip({{"a.bin", data, true, ZIP_CM_BZIP2}});
  testing::ClaimSize(zip, "a.bin", 10);
  auto tree = OpenZip(zip);
  ASSERT_TRUE(tree.has_value());
  auto r = (*tree)->OpenAtMost("a.bin", 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTooLarge)) << r.error().Text();
}

TEST(ZipTree, KeepsItsBytesAfterTheCallerDropsThem) {
  std::shared_ptr<const Tree> tree;
  {
    std::string zip = MakeZip({{"a.txt", "kept", true}});
    auto t = OpenZip(std::move(zip));
    ASSERT_TRUE(t.has_value());
    tree = *t;
  }
  auto r = tree->ReadFile("a.txt");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "kept");
}

TEST(ZipTree, EightThreadsReadingTheWholeTreeGetIdenticalBodies) {
  std::vector<ZipEntry> entries;
  std::vector<std::string> names;
  for (unsigned i = 0; i < 40; ++i) {
    std::string name = "assets/f" + std::to_string(i) + ".bin";
    // A mix of text that deflates well and noise that does not.
    std::string data =
        (i % 2 ? Noise(20000 + i * 997, i) : std::string(60000 + i * 13, 'q')) + std::to_string(i);
    entries.push_back({name, data, true});
    names.push_back(name);
  }
  auto tree = OpenZip(MakeZip(entries));
  ASSERT_TRUE(tree.has_value());

  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  std::vector<std::vector<std::string>> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          for (std::size_t k = 0; k < names.size(); ++k) {
            // Each thread walks the files from another start.
            const std::string& name = names[(k + t * 5) % names.size()];
            auto r = (*tree)->ReadFile(name);
            seen[t].push_back(r ? *r : "failed: " + r.error().Text());
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), names.size() * kRounds);
    for (std::size_t i = 0; i < seen[t].size(); ++i) {
      const std::string& name = names[(i % names.size() + t * 5) % names.size()];
      std::size_t k = std::stoul(name.substr(8));
      ASSERT_EQ(seen[t][i], entries[k].data) << "thread " << t << " " << name;
    }
  }
}

}  // namespace
}  // namespace velkora::webapp
