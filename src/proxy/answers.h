// What the proxy answers by itself, shared by every handler of the package:
// problem documents, plain JSON, the platform's headers that may pass, and
// bodies streamed as they arrive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/handler.h"
#include "http/headers.h"
#include "json/json_fwd.h"

namespace velkora::proxy {

// Size limits of the road to the platform.
inline constexpr std::size_t kMaxRequestBody = 32u << 20;  // what the web view may send
inline constexpr std::size_t kMaxHeldAnswer = 12u << 20;   // held whole, kept and rewritten
inline constexpr std::size_t kStreamChunk = 16u << 10;

// The marker of an answer given because the platform cannot be reached.
inline constexpr std::string_view kOfflineHeader = "X-Velkora-Offline";
// The marker of an answer replayed from the store, with the time it was kept.
inline constexpr std::string_view kKeptHeader = "X-Velkora-Kept";

// A problem document: "application/problem+json" with "$schema", "detail",
// "status" and "title", keys sorted, and a line feed.
void problem(http::ResponseWriter& w, int status, std::string_view detail);
// The 503 problem of an answer the platform could not give, marked offline.
void offlineProblem(http::ResponseWriter& w, std::string_view detail);
// "application/json", the status, the value's JSON and a line feed.
void writeJSON(http::ResponseWriter& w, int status, const json::Json& value);
void writeJSON(http::ResponseWriter& w, int status, const json::SortedJson& value);

// Copies the platform's answer headers that the web view may see, each with
// its first value, only when it has a non-empty one.
void copyHeaders(http::ResponseWriter& w, const http::Headers& from);
// Copies a body in 16 KiB pieces, flushing after each, until it ends, breaks
// off or the writer fails.
void stream(http::ResponseWriter& w, http::Reader& r);
// Whether an answer of this path and content type may be kept for offline use.
bool cacheable(std::string_view path, std::string_view contentType);

// The origin guard: whether the request comes from the app's own pages.
bool fromTheApp(const http::Request& r);
// The media type of a Content-Type, without parameters and in lower case; ""
// when it does not parse.
std::string mediaType(std::string_view contentType);

// The key under which an answer is kept: the decoded path, and "?" and the
// raw query when there is one.
std::string cacheKey(const http::Request& r);

// Paths that sign a person in: where no bearer token is sent, no renewal is
// tried and nothing is kept.
bool isSignInPath(std::string_view path);
// The four exact paths whose posts are marked as the app's.
bool inSignInPaths(std::string_view path);

}  // namespace velkora::proxy
