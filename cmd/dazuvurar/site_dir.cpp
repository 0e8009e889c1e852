/*
 * Maps a request path to a file in the site directory and serves it with its cache headers. The
 * handler resolves the path, tries the candidate names in order and serves the first that exists,
 * or else the entry file.
 */
#include "cmd/dazuvurar/site_dir.hpp"

#include "internal/docsite/site_rules.hpp"
#include "internal/platform/path/path.hpp"
#include "internal/platform/serve/serve.hpp"

#include <sys/stat.h>

#include <memory>

namespace dazuvurar {

bool exists(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;  // stat would see a shorter name
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void serveFile(dz::http::ResponseWriter& w, dz::http::Request& r, const std::string& path) {
  // Set first, since headers must be in place before the file server starts the reply.
  docsite::applyCachePolicy(path, w.header());
  dz::serve::serveFile(w, r, path);
}

dz::http::Handler spaHandler(const std::string& siteDir, const std::string& index) {
  struct Site {
    std::string dir;
    std::string entry;
  };
  // Immutable and shared, so copies of the handler use one Site.
  auto site = std::make_shared<const Site>(Site{siteDir, dz::path::join({siteDir, index})});
  return [site](dz::http::ResponseWriter& w, dz::http::Request& r) {
    docsite::Resolution res = docsite::resolve(r.path);
    if (res.kind == docsite::Resolution::invalid) {
      dz::http::error(w, "invalid path", 400);
      return;
    }
    if (res.kind == docsite::Resolution::name) {
      for (const std::string& candidate : docsite::candidates(res.value)) {
        std::string file = site->dir;
        // Avoids a double slash when the directory is the root, "/".
        if (file.back() != '/') file.push_back('/');
        file += candidate;  // candidates are clean relative names, so no further cleaning is needed
        if (exists(file)) {
          serveFile(w, r, file);
          return;
        }
      }
    }
    serveFile(w, r, site->entry);
  };
}

}  // namespace dazuvurar
