// The downloads' and media roads of the proxy, for its tests.
#pragma once

#include "proxy/proxy_testing.h"

namespace velkora::proxy {

// The downloads run as a started one does: under the sign-in held now.
class DownloadsPeer {
 public:
  // The key repeats the id behind its kind, so id 7 goes down as "pack:7" together with 7; subject
  // and lesson build theirs alike.
  static Result<void> pack(Proxy& p, std::int64_t id) {
    return p.downloadPack(asked(p), "pack:" + std::to_string(id), id);
  }
  static Result<void> subject(Proxy& p, std::int64_t id, int count) {
    return p.downloadSubject(asked(p), "subject:" + std::to_string(id), id, count);
  }
  static Result<void> lesson(Proxy& p, std::int64_t id) {
    return p.downloadLesson(asked(p), "lesson:" + std::to_string(id), id);
  }
  static Result<void> keepPictures(Proxy& p, const std::string& key,
                                   const std::vector<std::string>& docs) {
    return p.keepPictures(asked(p), key, docs);
  }
  // Runs under a bare background context, with no sign-in put into it, unlike the downloads and
  // keepPictures, which go through asked.
  static Result<void> roomFor(Proxy& p, std::int64_t subject, const std::string& key, int n) {
    return p.roomFor(Context::Background(), subject, key, n);
  }
  static void serveMedia(Proxy& p, http::ResponseWriter& w, http::Request& r) {
    p.serveMedia(w, r);
  }
  static void serveRemote(Proxy& p, http::ResponseWriter& w, http::Request& r) {
    p.serveRemote(w, r);
  }
  static std::string viaApp(Proxy& p, const std::string& a) { return p.viaApp(a); }
  static std::string withMediaViaApp(Proxy& p, std::string body) {
    return p.withMediaViaApp(std::move(body));
  }
  static void streamMediaViaApp(Proxy& p, http::ResponseWriter& w, http::Reader& r) {
    p.streamMediaViaApp(w, r);
  }

 private:
  // The sign-in is looked up at each call and not held by this class. A test that changes the
  // sign-in between two calls therefore runs the second under the new one, while a call already
  // running keeps the context it got.
  static Context asked(Proxy& p) { return ProxyPeer::underSignInNow(p, Context::Background()); }
};

}  // namespace velkora::proxy
