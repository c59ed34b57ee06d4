// The path router: method-qualified patterns with wildcards, the more specific
// pattern winning. Every route table of the program (local routes, theory,
// videos, school) is one of these.
//
// Patterns are "[METHOD ]PATH":
//   "GET /_desktop/status"           one method (a GET pattern also answers HEAD);
//                                    no method answers every method
//   "/_desktop/theory/{id}"          {name} takes one non-empty segment, percent-decoded
//   "/_desktop/media/"               a trailing "/" takes every path below it
//   "/_desktop/video/{id}/{file...}" {name...} takes the rest of the path (may be empty)
// When several patterns match, the more specific one wins: a literal segment
// over a wildcard, a method over none, a fixed length over a rest wildcard.
// Two patterns that can match the same request with neither more specific
// conflict, and the later one is refused at registration.
// A path that no pattern matches gets the plain-text 404 "404 page not found";
// one that matches only under other methods gets 405 with an Allow header.
// Paths with empty, "." or ".." segments match nothing, so handlers never see them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/handler.h"

namespace velkora::http {

class Mux final : public Handler {
 public:
  // Registration happens before the first request; routes never change after.
  // A malformed or conflicting pattern is not added and is reported by Err().
  Mux& Handle(std::string_view pattern, std::shared_ptr<Handler> handler);
  Mux& HandleFunc(std::string_view pattern, HandlerFunc f);

  // Every registration problem so far, joined; nullopt when there was none.
  std::optional<Error> Err() const;

  void ServeHTTP(ResponseWriter& w, Request& r) override;

  struct Segment {
    enum class Kind { Literal, Wild, Multi };
    Kind kind;
    std::string text;  // the literal (decoded), or the wildcard's name ("" for a trailing "/")
  };
  struct Route {
    std::string pattern;
    std::string method;  // "" for every method
    std::vector<Segment> segments;
    std::shared_ptr<Handler> handler;
  };

 private:
  std::vector<Route> routes_;
  std::vector<Error> errors_;
};

}  // namespace velkora::http
