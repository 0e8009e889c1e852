/*
 * Cleans, tests, joins and takes apart slash-separated paths by their text alone, without asking
 * the file system. Joining and taking the directory both finish by cleaning, so they share its
 * rules for ".." and repeated slashes. The clean test walks the elements itself and must be kept
 * in step with the cleaning rules. The base and extension functions return views into their
 * argument or a literal.
 */
#include "internal/platform/path/path.hpp"

namespace dz::path {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // Length of the leading part of `out` that ".." may not remove: the root or leading "..".
  std::size_t floor = out.size();
  std::size_t i = 0;
  const std::size_t n = p.size();
  while (i < n) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = n;
    const std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        // Drop the last element and the slash before it.
        std::size_t cut = out.rfind('/');
        // For "/a/.." the slash is at 0, below the floor of 1, so the root stays. For "a/.." there
        // is no slash and the cut is 0.
        if (cut == std::string::npos || cut < floor) cut = floor;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Raising the floor protects this "..", so a second one is appended, not cancelled against
        // it.
        floor = out.size();
      }
      continue;
    }
    // A bare root already ends in a slash.
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) return ".";
  return out;
}

bool isClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "." || p == "/") return true;
  const bool rooted = p.front() == '/';
  if (rooted) p.remove_prefix(1);
  bool leadingDotDots = !rooted;  // only an unrooted path keeps the ".." it starts with
  for (;;) {
    const std::size_t slash = p.find('/');
    const std::string_view elem = p.substr(0, slash);
    // A trailing slash also ends up here, since "a/" leaves an empty last element.
    if (elem.empty() || elem == ".") return false;
    if (elem == "..") {
      if (!leadingDotDots) return false;
    } else {
      leadingDotDots = false;
    }
    if (slash == std::string_view::npos) return true;
    p.remove_prefix(slash + 1);
  }
}

std::string join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  // Cleaning an empty string would give "." instead.
  if (!any) return "";
  return clean(joined);
}

bool isAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::string_view base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const std::size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p;
}

std::string dir(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  // Keeping the slash makes "/foo" yield "/" and not ".".
  return clean(slash == std::string_view::npos ? std::string_view{} : p.substr(0, slash + 1));
}

std::string_view ext(std::string_view p) {
  for (std::size_t i = p.size(); i > 0; --i) {
    const char c = p[i - 1];
    if (c == '/') break;
    if (c == '.') return p.substr(i - 1);
  }
  return {};
}

}  // namespace dz::path
