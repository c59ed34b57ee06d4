// Content types of the web client's files: the client's own table by
// extension, then the system's table of extensions.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velkora::webapp {

// The extension of the name's last part, from its last "." on; "" when none.
std::string_view Extension(std::string_view name);

// The type the web client expects for an extension, exactly as written (case
// counts); "" when the table does not name it.
std::string_view ClientType(std::string_view ext);

// A table of extensions read from a mime.types file: lines of a type and its
// extensions, "#" starting a comment; a later line wins for one extension.
class MimeTypes {
 public:
  static MimeTypes Parse(std::string_view text);
  // The type of the extension (with its dot) as written, else lower case; "" when none.
  std::string_view Lookup(std::string_view ext) const;

 private:
  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lower_;
};

// The system's table, read once from /etc/mime.types; empty when unreadable.
std::shared_ptr<const MimeTypes> SystemTypes();

}  // namespace velkora::webapp
