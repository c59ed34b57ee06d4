/*
 * Checks that a folder without schemas, or no folder at all, answers light, and that with the
 * desktop's schema installed the answer follows the value written through GSettings.
 */
#include "platform/theme.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/testing.h"

namespace velkora::platform {
namespace {

// The tests run with GSETTINGS_BACKEND=memory: settings written here stay in
// this process.
TEST(Theme, NoSchemaAnswersLight) {
  platform::testing::TempDir empty;
  EXPECT_FALSE(PrefersDarkColourScheme(empty.Path()));
  EXPECT_FALSE(PrefersDarkColourScheme("/nonexistent/velkora-schemas"));
}

TEST(Theme, TheDesktopsColourSchemeDecides) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source == nullptr ? nullptr
                                              : g_settings_schema_source_lookup(
                                                    source, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) GTEST_SKIP() << "the desktop schemas are not installed";
  g_settings_schema_unref(schema);
  GSettings* s = g_settings_new("org.gnome.desktop.interface");
  // Only "prefer-dark" gives true; "default" counts as light. PrefersDarkColourScheme makes its
  // own settings object, which sees each value written through `s` because both use the same
  // backend in this process.
  for (auto [value, dark] : {std::pair{"prefer-dark", true}, std::pair{"prefer-light", false},
                             std::pair{"default", false}}) {
    ASSERT_TRUE(g_settings_set_string(s, "color-scheme", value));
    EXPECT_EQ(PrefersDarkColourScheme(), dark) << value;
  }
  g_object_unref(s);
}

}  // namespace
}  // namespace velkora::platform
