#include "internal/docsite/site_rules.hpp"

#include "internal/platform/path/path.hpp"

#include <algorithm>

namespace docsite {

std::vector<std::string> candidates(std::string_view name) {
  std::vector<std::string> out;
  // A name with a NUL byte names no file: the file system would read it cut short at the NUL.
  if (name.find('\0') != std::string_view::npos) return out;
  out.reserve(3 + fallbackMarkers.size());
  auto add = [&out](std::string c) {
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  };
  add(std::string(name));
  add(std::string(name) + ".html");
  add(std::string(name) + "/index.html");
  for (std::string_view marker : fallbackMarkers) {
    std::size_t at = name.find(marker);
    if (at != std::string_view::npos && at > 0) add(std::string(name.substr(at)));
  }
  return out;
}

void applyCachePolicy(std::string_view name, dz::http::Headers& h) {
  std::string_view ext = dz::path::ext(name);
  bool html = dz::http::equalsIgnoreCase(ext, ".html");
  h.set("Cache-Control", html || h.has("ETag") ? cacheNoCache : cacheImmutable);
}

Resolution resolve(std::string_view requestPath) {
  std::string cleaned = dz::path::clean(requestPath);
  if (cleaned == "/" || cleaned == ".") return {Resolution::entry, {}};
  std::string_view name = cleaned;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.find("..") != std::string_view::npos) return {Resolution::invalid, {}};
  return {Resolution::name, std::string(name)};
}

}  // namespace docsite
