// Patch releases: the archive of a release decoded from a zstd patch against the archive served,
// or against the built-in site's archive rebuilt byte for byte from its folder and its index.
#pragma once

#include "internal/docupdate/update.hpp"
#include "internal/platform/fs/fs.hpp"

#include <string>
#include <string_view>

namespace docupdate {

// The SHA-256 that the built-in site's index at `indexPath` gives its archive, read from the
// index's first bytes; "" when there is no such index.
std::string builtinArchiveDigest(const std::string& indexPath);

// Writes to `out` the archive that the index at `indexPath` describes, from the files of
// `siteDir`, and checks it: the index must name `version` and an archive of SHA-256 `sha256`, and
// the archive written must have that length and digest ("内置站点无法重建" otherwise). Returns the
// archive, open for reading.
dz::Result<dz::fs::File> rebuildBuiltin(const std::string& siteDir, const std::string& indexPath,
                                        std::string_view version, const std::string& out, std::string_view sha256);

// Decodes the patch in `patch` (read from its start) against the mapped `reference` into a new
// file at `contentPath` of exactly `rel.Unpacked` bytes ("资源包长度不符" otherwise), flushed to
// stable storage, and returns its SHA-256, taken as the bytes are decoded. The pages of the
// reference and of the output leave the process as the decoding moves on, so its resident size
// stays far below the archives'. Stops early once `ctx` ends.
dz::Result<std::string> applyPatch(const dz::Context& ctx, dz::fs::File& patch, const dz::fs::Mapping& reference,
                                   const std::string& contentPath, const release& rel);

}  // namespace docupdate
