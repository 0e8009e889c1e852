/*
 * Turns a request path into the file names to try and picks the caching header for the file
 * served. resolve() cleans the path and sorts it into entry, invalid or name; a name's text() is
 * what Candidates takes. next() steps through a state machine over one shared buffer, so each call
 * overwrites the suffix left by the call before. A caller on a file system may call absent()
 * between two next() calls to cut out names that cannot exist.
 */
#include "internal/docsite/site_rules.hpp"

#include "internal/platform/path/path.hpp"

#include <algorithm>

namespace docsite {

Candidates::Candidates(std::string_view name) : size_(name.size()) {
  // The longest suffix has 11 bytes and the NUL takes one: a name of 228 bytes needs 240 and still
  // fits local_, one of 229 moves to heap_.
  const std::size_t room = size_ + longestSuffix.size() + 1;
  if (room <= local_.size()) {
    buf_ = local_.data();
  } else {
    heap_.resize(room);
    buf_ = heap_.data();
  }
  std::copy(name.begin(), name.end(), buf_);
  buf_[size_] = '\0';
  // A name with a NUL byte has no candidates.
  if (std::string_view(buf_, size_).find('\0') != std::string_view::npos) step_ = Step::done;
}

std::string_view Candidates::withSuffix(std::string_view suffix) {
  std::copy(suffix.begin(), suffix.end(), buf_ + size_);
  buf_[size_ + suffix.size()] = '\0';
  return {buf_, size_ + suffix.size()};
}

std::optional<std::string_view> Candidates::next() {
  const std::string_view name(buf_, size_);
  switch (step_) {
    case Step::name:
      step_ = Step::html;
      if (size_ > 0) {
        gaveName_ = true;
        return name;
      }
      [[fallthrough]];
    case Step::html:
      gaveName_ = false;
      step_ = Step::index;
      return withSuffix(".html");
    case Step::index:
      step_ = Step::markers;
      if (!skipIndex_) return withSuffix(longestSuffix);
      [[fallthrough]];
    case Step::markers:
      buf_[size_] = '\0';  // from here on every candidate is a suffix of the name, ending at its NUL
      while (marker_ < fallbackMarkers.size()) {
        const std::size_t at = name.find(fallbackMarkers[marker_]);
        found_[marker_] = at;
        const bool seen = std::find(found_.begin(), found_.begin() + marker_, at) != found_.begin() + marker_;
        ++marker_;
        if (at != std::string_view::npos && at > 0 && !seen) return name.substr(at);
      }
      step_ = Step::done;
      [[fallthrough]];
    case Step::done:
      break;
  }
  return std::nullopt;
}

void Candidates::absent(bool parentMissing) {
  // Only a report on the request name itself prunes anything; after a suffixed or marker name the
  // call changes nothing.
  if (!gaveName_) return;
  gaveName_ = false;
  skipIndex_ = true;
  if (parentMissing) step_ = Step::markers;
}

void applyCachePolicy(std::string_view name, dz::http::Headers& h) {
  std::string_view ext = dz::path::ext(name);
  bool html = dz::http::equalsIgnoreCase(ext, ".html");
  h.set("Cache-Control", html || h.has("ETag") ? cacheNoCache : cacheImmutable);
}

Resolution resolve(std::string_view requestPath) {
  Resolution res{Resolution::name, {}, {}};
  std::string_view name = requestPath;
  if (!dz::path::isClean(requestPath)) {
    res.cleaned = dz::path::clean(requestPath);
    name = res.cleaned;
  }
  if (name == "/" || name == ".") return {Resolution::entry, {}, {}};
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // Matches the two bytes anywhere, not just as a path element, so "a..b.js" is invalid too.
  if (name.find("..") != std::string_view::npos) return {Resolution::invalid, {}, {}};
  if (res.cleaned.empty()) {
    res.unchanged = name;
  } else {
    // name is a view into cleaned, so the size difference is the slash dropped above: "/a/b" and
    // "a/b" differ by 1, and one byte goes.
    res.cleaned.erase(0, res.cleaned.size() - name.size());
  }
  return res;
}

}  // namespace docsite
