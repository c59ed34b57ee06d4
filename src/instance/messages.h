// The messages that the shell itself writes to the log; the proxy and the
// store have messages of their own.
#pragma once

#include <string_view>

namespace velkora::instance::messages {

// Warnings.
inline constexpr std::string_view kNoKeychain =
    "no keychain answered: the sign-in and what is kept last until the app closes";
inline constexpr std::string_view kLeftoverEntry =
    "an earlier install's keychain entry is still there";  // entry, err
// The web runtime's checks name the runtime that runs here ("WebView2" on
// Windows, "WebKitGTK" here) in place of %s.
inline constexpr std::string_view kRuntimeUnchecked = "could not check for %s";  // err
inline constexpr std::string_view kRuntimeMissing = "%s is missing or too old";  // installed, needs
inline constexpr std::string_view kBackToBuiltIn =
    "the updated screens did not start; back to the built-in ones";
inline constexpr std::string_view kBundlesFolder = "bundles folder";  // err
inline constexpr std::string_view kLastUpdateFailed =
    "the last update did not start; going back";                               // bundle
inline constexpr std::string_view kBundleUnusable = "bundle unusable";         // bundle, err
inline constexpr std::string_view kUpdateFeedRefused = "update feed refused";  // err
inline constexpr std::string_view kUpdatesOff =
    "updates are off: this build carries the test update key, with which anybody can sign a "
    "feed; a release build sets its own with -DVELKORA_UPDATE_KEY";
inline constexpr std::string_view kForgottenAtClose =
    "forgetting writes that never reached the server: no keychain answered, so the data key "
    "that seals them is lost with this close";  // count

// Errors.
inline constexpr std::string_view kRuntimeDownloadFailed = "could not open the %s download";  // err
#ifdef _WIN32
inline constexpr std::string_view kFormMemoryLeftOn =
    "WebView2's form memory left on: typed answers may be kept in plain";  // err
#else
inline constexpr std::string_view kFormMemoryLeftOn =
    "the web view's form memory left on: typed answers may be kept in plain";  // err
#endif
inline constexpr std::string_view kGuardNotSet =
    "the window's navigation guard is not set: other sites could open in it";  // err
inline constexpr std::string_view kInstallerChanged =
    "the downloaded installer changed on the disk; refused";  // file

// Information.
#ifdef _WIN32
inline constexpr std::string_view kFormMemoryOff = "WebView2's form memory turned off";
#else
inline constexpr std::string_view kFormMemoryOff = "the web view's form memory turned off";
#endif
inline constexpr std::string_view kKeptToOwnPages = "the window keeps to the app's own pages";
inline constexpr std::string_view kHandedOver = "another launch handed over: the window brought up";
inline constexpr std::string_view kUpdateCheck = "update check";  // err

}  // namespace velkora::instance::messages
