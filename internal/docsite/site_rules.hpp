// How a clean URL maps to files, shared by the directory and the archive site handlers.
#pragma once

#include "internal/platform/http/http.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace docsite {

// Top-level folders and files of the site that nested pages reach through relative links.
inline constexpr std::array<std::string_view, 6> fallbackMarkers{"assets/", "img/",  "search/",
                                                                 "search-index.json", "api/", "pdf/"};

inline constexpr std::string_view cacheNoCache = "no-cache";
inline constexpr std::string_view cacheImmutable = "public, max-age=31536000, immutable";

// The ordered, duplicate-free file names to try for a request name (no leading slash, no ".."):
// the name, name + ".html", name + "/index.html", then for each marker whose first occurrence starts
// after the first byte, the rest of the name from that occurrence. A name with a NUL byte has none:
// the file system would read it cut short at the NUL.
//
// They are made one at a time in one buffer (on the stack for names of usual length, so they cost
// no allocation); each is followed by a NUL in memory, so that `data()` can go to a system call as
// it is. A view stays valid until the next call of next().
class Candidates {
 public:
  explicit Candidates(std::string_view name);
  // Not copied: buf_ may point into local_.
  Candidates(const Candidates&) = delete;
  Candidates& operator=(const Candidates&) = delete;
  // The next name to try, or nullopt after the last.
  std::optional<std::string_view> next();
  // Says that the name just given does not exist in a file system: when it was the request name
  // itself, name + "/index.html" cannot exist either and is left out, as is name + ".html" when
  // `parentMissing` (an element before the last is missing or no directory, which the ".html" name
  // shares). An archive, which may hold a file without its folders, does not tell.
  void absent(bool parentMissing);

 private:
  static constexpr std::string_view longestSuffix = "/index.html";
  // The name with room for a suffix and the NUL: `local_` when it fits, else `heap_`.
  std::array<char, 240> local_;
  std::string heap_;
  char* buf_;
  std::size_t size_;  // the name's length
  enum class Step { name, html, index, markers, done } step_ = Step::name;
  bool gaveName_ = false;   // the last name given was the request name itself
  bool skipIndex_ = false;  // the request name is absent: no name + "/index.html"
  std::size_t marker_ = 0;
  std::array<std::size_t, fallbackMarkers.size()> found_{};  // where each marker tried so far occurs

  // The name followed by `suffix` and a NUL.
  std::string_view withSuffix(std::string_view suffix);
};

// Sets Cache-Control for the file about to be served: "no-cache" for ".html" (any case) or when the
// reply already carries an ETag, otherwise the one-year immutable value.
void applyCachePolicy(std::string_view name, dz::http::Headers& h);

// Outcome of the shared first steps of both site handlers.
struct Resolution {
  enum Kind { entry, invalid, name } kind;
  std::string cleaned;  // for Kind::name, the name when cleaning changed the request path
  std::string_view unchanged;  // else the name, a view into the request path
  // The name, for Kind::name.
  std::string_view text() const { return cleaned.empty() ? unchanged : std::string_view(cleaned); }
};

// Cleans the request path: "/" or "." → entry; a name containing ".." → invalid; else the name
// without its leading slash. A request path that is clean already is not copied.
Resolution resolve(std::string_view requestPath);

}  // namespace docsite
