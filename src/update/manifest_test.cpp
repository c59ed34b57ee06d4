/*
 * Pins down which manifest texts decode and which are refused. OneFile plays a web-client tree, so
 * a table of texts can go through manifestOf, where a failure shows only as empty fields.
 * ParseManifest is therefore also called directly to see the failure itself, and the last test
 * reads the real built-in tree.
 */
#include "update/manifest.h"

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "webapp/builtin.h"

namespace velkora::update {
namespace {

// A tree of one optional manifest file.
class OneFile final : public webapp::Tree {
 public:
  explicit OneFile(std::optional<std::string> manifest) : manifest_(std::move(manifest)) {}
  // No manifest and a wrong name both fail with ErrNoFile, whereas an empty string is a file that
  // exists but has no bytes; the "missing" and "empty file" cases need that difference.
  Result<std::string> ReadFile(std::string_view name) const override {
    if (name != kManifestName || !manifest_) return Fail(webapp::ErrNoFile);
    return *manifest_;
  }

 private:
  std::optional<std::string> manifest_;
};

struct Case {
  const char* label;
  std::optional<std::string> file;
  Manifest want;
};

TEST(ManifestOf, ReadsTheRootManifestOrLeavesItEmpty) {
  const Manifest full{"2026.11.21.1800", 1, "quenlo"};
  // One field of the wrong type empties the whole result: the row with a number as the version
  // loses its valid "quenlo" too.
  const Case cases[] = {
      {"missing", std::nullopt, {}},
      {"plain", R"({"version":"2026.11.21.1800","min_shell_api":1,"variant":"quenlo"})", full},
      {"mixed-case keys, unknown keys",
       R"({"VERSION":"2026.11.21.1800","Min_Shell_API":1,"Variant":"quenlo","extra":[1,2]})", full},
      {"the later of two keys wins", R"({"version":"1.0","Version":"2.0"})", {"2.0", 0, ""}},
      {"null is absent", R"({"version":null,"variant":"drassin"})", {"", 0, "drassin"}},
      {"some fields", R"({"variant":"drassin"})", {"", 0, "drassin"}},
      {"garbled", R"({"version":"1.0",)", {}},
      {"not JSON", "version=1.0", {}},
      {"empty file", "", {}},
      {"an array", R"(["1.0"])", {}},
      {"a number as the version", R"({"version":1.0,"variant":"quenlo"})", {}},
      {"a fraction of a shell API", R"({"version":"1","min_shell_api":1.5})", {}},
      {"a shell API as text", R"({"version":"1","min_shell_api":"1"})", {}},
      {"top-level null", "null", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(manifestOf(OneFile(c.file)), c.want);
  }
}

TEST(ParseManifest, ReportsWhatDoesNotDecode) {
  EXPECT_FALSE(ParseManifest("{").has_value());
  EXPECT_FALSE(ParseManifest(R"({"variant":7})").has_value());
  auto m = ParseManifest(R"({"min_shell_api":2})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->MinShellAPI, 2);
}

TEST(ManifestOf, TheBuiltInClientIsThisBuildsStandIn) {
  auto tree = webapp::BuiltIn();
  ASSERT_TRUE(tree.has_value());
  // These values must change together with the built-in tree's manifest.
  EXPECT_EQ(manifestOf(**tree), (Manifest{"2026.11.21.1800", 1, "quenlo"}));
}

}  // namespace
}  // namespace velkora::update
