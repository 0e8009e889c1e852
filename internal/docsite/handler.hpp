// The archive site handler: the same clean-URL rules as the directory site, over the file-system
// view of an opened content archive.
#pragma once

#include "internal/platform/http/http.hpp"
#include "internal/platform/zip/zip.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace docsite {

using View = std::shared_ptr<const dz::zip::Archive>;

// A handler over `view` whose entry file is `entryName`, a name inside the view used unchanged.
dz::http::Handler Handler(View view, std::string entryName);

// Serves `name` from the view and returns true, or returns false having written nothing when the
// name cannot be opened, is a directory, or its bytes cannot be read.
bool serveFileFS(dz::http::ResponseWriter& w, dz::http::Request& r, const dz::zip::Archive& view,
                 std::string_view name);

}  // namespace docsite
