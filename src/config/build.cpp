#include "config/build.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "base/format.h"
#include "text/encoding.h"

namespace velkora::config {
namespace {

constexpr std::string_view kLearner = "quenlo";
constexpr std::string_view kSchool = "drassin";

// The self-update's installers are built for one operating system and processor.
#if defined(_WIN32)
constexpr std::string_view kPlatformKey = "windows-amd64";
#elif defined(__x86_64__)
constexpr std::string_view kPlatformKey = "linux-amd64";
#elif defined(__aarch64__)
constexpr std::string_view kPlatformKey = "linux-arm64";
#else
constexpr std::string_view kPlatformKey = "";
#endif

struct CurlURLFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

std::optional<std::string> part(CURLU* h, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(h, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// The address laid out as scheme "://" authority path ["?" query] ["#" fragment].
// libcurl forgives a missing or extra slash after the scheme and always adds a
// path; these are the parts as written, so that neither a host-less address
// nor an empty path goes unseen.
struct Written {
  std::string_view authority;
  std::string_view path;
};

std::optional<Written> layout(std::string_view text) {
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  Written w;
  w.authority = rest.substr(0, authorityEnd);
  if (authorityEnd != std::string_view::npos) {
    rest.remove_prefix(authorityEnd);
    w.path = rest.substr(0, rest.find_first_of("?#"));
  }
  return w;
}

std::optional<URL> parseURL(std::string_view text) {
  const auto written = layout(text);
  if (!written || written->authority.empty()) return std::nullopt;
  std::unique_ptr<CURLU, CurlURLFree> h(curl_url());
  if (!h) return std::nullopt;
  const std::string copy(text);
  if (curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  URL u;
  u.Scheme = part(h.get(), CURLUPART_SCHEME).value_or("");
  u.Host = part(h.get(), CURLUPART_HOST).value_or("");
  u.Port = part(h.get(), CURLUPART_PORT).value_or("");
  u.Path = written->path.empty() ? "" : part(h.get(), CURLUPART_PATH).value_or("");
  u.Query = part(h.get(), CURLUPART_QUERY).value_or("");
  u.Fragment = part(h.get(), CURLUPART_FRAGMENT).value_or("");
  u.Text = part(h.get(), CURLUPART_URL).value_or("");
  if (u.Host.empty() || u.Text.empty()) return std::nullopt;
  return u;
}

}  // namespace

std::string URL::Hostname() const {
  if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']') {
    return Host.substr(1, Host.size() - 2);
  }
  return Host;
}

Result<URL> httpsURL(std::string_view name, std::string_view text,
                     std::string_view containerHostPrefix) {
  auto u = parseURL(text);
  if (!u) return Fail(Errorf("%s: %q is not an address", name, text));
  if (u->Scheme == "https") return *u;
  if (u->Scheme == "http") {
    const std::string host = u->Hostname();
    // An empty prefix would let every host through, so it names no host.
    if (host == "127.0.0.1" || host == "localhost" ||
        (!containerHostPrefix.empty() && host.starts_with(containerHostPrefix))) {
      return *u;
    }
  }
  return Fail(Errorf("%s: %q must be https", name, text));
}

Result<Build> Parse(std::string_view variant, std::string_view api, std::string_view feed,
                    std::string_view version, std::string_view updateKey) {
  Build b;
  b.Variant = std::string(variant);
  b.Version = std::string(version);
  std::vector<Error> problems;

  if (variant != kLearner && variant != kSchool) {
    problems.push_back(Errorf("variant %q: want quenlo or drassin", variant));
  }

  if (auto u = httpsURL("api", api)) {
    b.API = std::move(*u);
    // Request paths are appended to the API base's text (and the school
    // directory's to the finder's), so a query or fragment would end up in
    // the middle of every address.
    if (api.find_first_of("?#") != std::string_view::npos) {
      problems.push_back(Error("api: must not carry a query or a fragment"));
    }
  } else {
    problems.push_back(u.error());
  }

  if (auto u = httpsURL("feed", feed)) {
    b.Feed = std::move(*u);
    if (!b.Feed.Path.ends_with('/')) problems.push_back(Error("feed: must end with /"));
    // The feed's own address is made by appending to this text, so a query or
    // fragment would end up in the middle of it.
    if (feed.find_first_of("?#") != std::string_view::npos) {
      problems.push_back(Error("feed: must not carry a query or a fragment"));
    }
  } else {
    problems.push_back(u.error());
  }

  if (version.empty()) problems.push_back(Error("version: not set"));

  auto key = text::Base64Decode(updateKey);
  if (!key || key->size() != b.UpdateKey.size()) {
    problems.push_back(Error("update key: want 32 bytes of base64"));
  } else {
    std::copy(key->begin(), key->end(), b.UpdateKey.begin());
  }

  if (!problems.empty()) return Fail(Join(std::move(problems)));
  return b;
}

Result<Build> Load() {
  return Parse(buildVariant, buildAPI, buildFeed, buildVersion, buildUpdateKey);
}

EditionNames Build::Names() const {
  if (Variant == kSchool) return {"velkora Drassin", "app.velkora.drassin", "app.velkora.Drassin"};
  return {"velkora Quenlo", "app.velkora.quenlo", "app.velkora.Quenlo"};
}

std::string installID(const EditionNames& names, std::string_view packageFamily) {
  if (!packageFamily.empty()) return std::string(packageFamily);
  std::string id = names.ID;
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return id;
}

std::string platform(std::string_view packageFamily) {
  const char* flatpak = std::getenv("FLATPAK_ID");
  if ((flatpak != nullptr && *flatpak != '\0') || !packageFamily.empty()) return "";
  return std::string(kPlatformKey);
}

namespace {

// A host name as DNS compares it: ASCII case and a final dot do not count.
std::string hostKey(std::string host) {
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (host.ends_with('.')) host.pop_back();
  return host;
}

}  // namespace

bool UpdatesOff(const Build& b, std::string_view testKey, std::string_view platformFeed) {
  auto test = text::Base64Decode(testKey);
  if (!test || test->size() != b.UpdateKey.size() ||
      !std::equal(b.UpdateKey.begin(), b.UpdateKey.end(), test->begin())) {
    return false;
  }
  // Off for any address on the platform's feed host, whatever its path or
  // port; an address that cannot be read keeps them off too.
  auto platform = parseURL(platformFeed);
  if (!platform) return true;
  return hostKey(b.Feed.Hostname()) == hostKey(platform->Hostname());
}

std::string trimSlash(const URL& address) {
  std::string text = address.String();
  while (text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace velkora::config
