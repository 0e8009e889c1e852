// Media types: a built-in table extended by the system's type files, and content sniffing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dz::mime {

// The WHATWG MIME Sniffing algorithm over the first 512 bytes of `data`; always returns a type,
// "application/octet-stream" when nothing matches.
std::string sniff(std::string_view data);

// How many leading bytes sniff() looks at.
inline constexpr std::size_t sniffLength = 512;

// An extension-to-type table: the built-in entries, extended or replaced by type files; text/* types
// from those files get "; charset=utf-8" when they carry no charset.
class TypeTable {
 public:
  // The built-in entries only.
  TypeTable();

  // Adds the entries of a type file (lines "type ext1 ext2 ...", "#" starts a comment), replacing
  // earlier entries for the same extensions. A missing or unreadable file adds nothing.
  void addFile(const std::string& path);
  // `ext` with or without its leading dot.
  void add(std::string_view ext, std::string_view type);

  // The type for an extension such as ".js" (compared without regard to case), or "" when unknown.
  // The view stays valid while the table is not changed.
  std::string_view lookup(std::string_view ext) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> types_;  // keys: ".ext" in lower case
};

// The built-in entries extended by the system's type files (/etc/mime.types, then the Apache ones),
// read now: a server builds its table once, at start-up.
TypeTable systemTypes();

}  // namespace dz::mime
