// The directory site handler: clean URLs resolved to files of the site directory, with the
// single-page fallback to the entry file.
#pragma once

#include "internal/platform/http/http.hpp"

#include <string>

namespace dazuvurar {

// siteDir is absolute and cleaned; the entry file is siteDir joined with index.
dz::http::Handler spaHandler(const std::string& siteDir, const std::string& index);

// Applies the cache policy for `path`, then serves the file with the file server.
void serveFile(dz::http::ResponseWriter& w, dz::http::Request& r, const std::string& path);

// True when stat (following links) succeeds and the result is not a directory.
bool exists(const std::string& path);

}  // namespace dazuvurar
