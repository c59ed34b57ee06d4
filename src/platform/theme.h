// The desktop's colour scheme: whether it asks apps for a dark look.
#pragma once

#include <string>

namespace velkora::platform {

// True when GSettings' org.gnome.desktop.interface color-scheme is
// "prefer-dark". An unknown schema or key answers false (light). With
// `schemaDir` set, the schema is looked up only there (tests); otherwise in
// the system's schemas.
bool PrefersDarkColourScheme(const std::string& schemaDir = {});

}  // namespace velkora::platform
