#include "platform/theme.h"

#include <gio/gio.h>

namespace velkora::platform {

bool PrefersDarkColourScheme(const std::string& schemaDir) {
  constexpr const char* kSchema = "org.gnome.desktop.interface";
  // g_settings_new aborts the process on a schema it cannot find, so the
  // schema is looked up first and the settings made from what was found.
  GSettingsSchemaSource* source = nullptr;
  if (schemaDir.empty()) {
    source = g_settings_schema_source_get_default();
    if (source != nullptr) g_settings_schema_source_ref(source);
  } else {
    source =
        g_settings_schema_source_new_from_directory(schemaDir.c_str(), nullptr, FALSE, nullptr);
  }
  if (source == nullptr) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  g_settings_schema_source_unref(source);
  if (schema == nullptr) return false;
  bool dark = false;
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar* value = g_settings_get_string(settings, "color-scheme");
    dark = value != nullptr && g_strcmp0(value, "prefer-dark") == 0;
    g_free(value);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return dark;
}

}  // namespace velkora::platform
