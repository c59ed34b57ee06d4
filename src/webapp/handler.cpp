/*
 * Answers a request by cleaning its path into a tree name, opening that file and sending its bytes
 * with a type, a caching rule and, for HTML, the content policy. A name that does not open falls
 * back to index.html with status 200, and a 500 follows when that page does not open either. The
 * handler shares ownership of the tree, so the views it sends from stay valid while it lives.
 */
#include "webapp/handler.h"

#include <utility>
#include <vector>

#include "http/sniff.h"

namespace velkora::webapp {

namespace {

class TreeHandler final : public http::Handler {
 public:
  TreeHandler(std::shared_ptr<const Tree> tree, std::shared_ptr<const MimeTypes> system)
      : tree_(std::move(tree)), system_(std::move(system)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::string name = CleanName(r.path);
    auto body = tree_->Open(name);
    if (!body) {
      // Every path the web client routes by itself gets the application's page.
      name = "index.html";
      // `name` has changed as well, because the type and caching below follow from it: a missing
      // "assets/x.js" is sent as HTML with "no-cache", not cached for a year as a script.
      body = tree_->Open(name);
      if (!body) {
        http::WriteText(w, kScreensMissing, 500);
        return;
      }
    }
    std::string type = ContentType(name, body->Bytes(), *system_);
    http::Headers& h = w.Header();
    h.Set("Content-Type", type);
    if (type.starts_with("text/html")) h.Set("Content-Security-Policy", kPolicy);
    h.Set("Cache-Control",
          name.starts_with("assets/") ? "max-age=31536000, immutable" : "no-cache");
    w.WriteHeader(200);
    (void)w.Write(body->Bytes());
  }

 private:
  std::shared_ptr<const Tree> tree_;
  std::shared_ptr<const MimeTypes> system_;
};

}  // namespace

std::string CleanName(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // A ".." with nothing left to drop is ignored, as at a root: "/a/b/../c" gives "a/c" and
      // "/../x" gives "x".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.empty()) return "index.html";
  std::string name;
  for (std::string_view part : parts) {
    if (!name.empty()) name.push_back('/');
    name.append(part);
  }
  return name;
}

std::string ContentType(std::string_view name, std::string_view body, const MimeTypes& system) {
  std::string_view ext = Extension(name);
  // The client's table counts case, so ".JS" passes it by and is left to the system's table, then
  // to the bytes.
  if (auto t = ClientType(ext); !t.empty()) return std::string(t);
  if (auto t = system.Lookup(ext); !t.empty()) return std::string(t);
  return std::string(http::DetectContentType(body));
}

std::shared_ptr<http::Handler> Handler(std::shared_ptr<const Tree> tree,
                                       std::shared_ptr<const MimeTypes> system) {
  if (!system) system = SystemTypes();
  return std::make_shared<TreeHandler>(std::move(tree), std::move(system));
}

}  // namespace velkora::webapp
