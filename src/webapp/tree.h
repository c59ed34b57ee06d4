// A read-only tree of web-client files: the built-in one or an update's bundle.
// Files are read whole by their cleaned name ("index.html", "assets/app.js").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velkora::webapp {

// Every failure of Tree::ReadFile: a missing name, a folder, or a name the
// tree refuses.
extern const Error ErrNoFile;

class Tree {
 public:
  virtual ~Tree() = default;
  // The whole file of that name. Many threads read at once.
  virtual Result<std::string> ReadFile(std::string_view name) const = 0;
};

// Whether `name` is a cleaned name inside a tree: not empty, no NUL, no
// leading or trailing "/", and no empty, "." or ".." part. A tree refuses
// every other name.
bool ValidName(std::string_view name);

}  // namespace velkora::webapp
