#include "internal/docsite/handler.hpp"

#include "internal/docsite/site_rules.hpp"
#include "internal/platform/serve/serve.hpp"

namespace docsite {

bool serveFileFS(dz::http::ResponseWriter& w, dz::http::Request& r, const dz::zip::Archive& view,
                 std::string_view name) {
  auto file = view.openFile(name);
  if (!file) return false;
  dz::zip::FileInfo info = file->stat();
  if (info.isDir()) return false;
  // The entry's bytes are served straight from the archive file; what must hold before the first
  // byte goes out is that they can be read in full and match their checksum (checked once).
  if (!file->verify()) return false;
  auto region = file->region();
  if (!region) return false;
  applyCachePolicy(name, w.header());
  dz::serve::FileRegionContent content(region->fd, region->offset, region->size);
  dz::serve::serveContent(w, r, name, info.modTime, content);
  return true;
}

dz::http::Handler Handler(View view, std::string entryName) {
  return [view = std::move(view), entry = std::move(entryName)](dz::http::ResponseWriter& w, dz::http::Request& r) {
    Resolution res = resolve(r.path);
    if (res.kind == Resolution::invalid) {
      dz::http::error(w, "invalid path", 400);
      return;
    }
    if (res.kind == Resolution::name) {
      for (const std::string& candidate : candidates(res.value)) {
        if (serveFileFS(w, r, *view, candidate)) return;
      }
    }
    // When even the entry cannot be served nothing is written: the server's empty 200 reply.
    (void)serveFileFS(w, r, *view, entry);
  };
}

}  // namespace docsite
