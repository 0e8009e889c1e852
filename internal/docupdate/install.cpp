// The installer: every install path (full package, entry files, patch) ends in one
// verify-and-place step; this file holds it, the full install and the patch install.
#include "internal/docupdate/update.hpp"

#include "internal/docupdate/patch.hpp"

#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/path/path.hpp"
#include "internal/platform/xz/xz.hpp"

#include <sys/stat.h>

#include <array>
#include <optional>

namespace docupdate {

dz::Result<std::unique_ptr<WorkDir>> startInstall(const std::string& root, const release& rel) {
  if (auto made = dz::fs::mkdirAll(root, 0700); !made) return made.error();
  // Whatever killed installs left behind, and the partial downloads of other releases.
  clearLeftovers(root, partialNames(rel));
  return makeWorkDir(root);
}

namespace {

dz::Result<std::string> sha256OfFile(const std::string& path) {
  auto f = dz::fs::openRead(path);
  if (!f) return f.error();
  dz::crypto::Sha256 digest;
  std::array<char, 256 * 1024> buf;
  for (;;) {
    auto n = f->read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return dz::crypto::hexLower(digest.finish());
    digest.update(std::string_view(buf.data(), *n));
  }
}

// Decompresses the package into a new file at `contentPath`, never more than one byte past the
// release's unpacked size, flushed to stable storage. A header that is not xz fails here, with the
// decompressor's error.
dz::Result<void> unpackPackage(dz::fs::File& package, const std::string& contentPath, const release& rel) {
  auto decoder = dz::xz::Decoder::open(dz::xz::fdSource(package.fd()));
  if (!decoder) return decoder.error();
  auto content = dz::fs::create(contentPath, 0666);
  if (!content) return content.error();
  auto unpacked = copyCapped([&](char* buf, std::size_t n) { return decoder->read(buf, n); }, rel.Unpacked,
                             [&](std::string_view piece) { return content->writeAll(piece); });
  std::optional<dz::Error> copyError;
  if (!unpacked) copyError = unpacked.error();
  if (!copyError) {
    if (auto s = content->sync(); !s) copyError = s.error();
  }
  auto closed = content->close();
  if (copyError) return *copyError;
  if (!closed) return closed.error();
  return {};
}

}  // namespace

dz::Result<void> reader::install(const dz::Context& ctx, const Reporter& report, release rel) {
  // Declared in this order so that they are released in reverse: the package file (with its
  // partial download, when that is to go), then the work directory.
  auto made = startInstall(root, rel);
  if (!made) return made.error();
  const std::unique_ptr<WorkDir> work = std::move(*made);
  const fetchTarget target{rel.Version + ".zip.xz", rel.Size, rel.SHA256, partialName(rel), rel.Unpacked};
  std::optional<downloadMeter> meter;
  if (report) meter.emplace(downloadMeter{0, target.size, {}, report});
  fetchedFile pkg;
  if (auto got = fetch_.fetch(ctx, root, work->path(), target, meter ? &*meter : nullptr, pkg); !got) return got.error();

  const std::string contentPath = dz::path::join({work->path(), "content.zip"});
  if (auto unpacked = unpackPackage(pkg.file, contentPath, rel); !unpacked) return unpacked.error();
  return placeArchive(ctx, contentPath, rel);
}

const patchOffer* reader::patchFor(const release& rel) const {
  if (rel.archiveSha256.empty()) return nullptr;
  const std::shared_ptr<const Site> site = current();
  for (const patchOffer& p : rel.patches) {
    if (p.from != site->version || p.size >= rel.Size) continue;
    // The built-in site is a reference only when its index describes the very archive patched.
    if (site->archive || (!builtinSha256_.empty() && p.fromSha256 == builtinSha256_)) return &p;
  }
  return nullptr;
}

std::int64_t reader::downloadSize(const release& rel) const {
  if (!(stampOf(rel) > served())) return 0;
  const patchOffer* p = patchFor(rel);
  return p != nullptr ? p->size : rel.Size;
}

dz::Result<void> reader::installPatch(const dz::Context& ctx, const Reporter& report, const release& rel) {
  const patchOffer* found = patchFor(rel);
  if (found == nullptr) return dz::failure("没有可用的差分更新");
  const patchOffer patch = *found;
  // The served archive stays open for this install even if a scan replaced it meanwhile.
  const std::shared_ptr<const Site> site = current();
  auto made = startInstall(root, rel);
  if (!made) return made.error();
  const std::unique_ptr<WorkDir> work = std::move(*made);

  // The reference: the served archive, or the built-in site's rebuilt from its index.
  dz::fs::File rebuilt;
  int refFd = site->archive ? site->archive->fd() : -1;
  std::string refPath = site->archive ? site->archive->path() : dz::path::join({work->path(), "reference.zip"});
  // Removed on its own before the work directory, so that a failure to remove it cannot leave it
  // in a directory whose lock has gone.
  dz::fs::RemoveOnExit rebuiltPath;
  if (!site->archive) {
    rebuiltPath = dz::fs::RemoveOnExit(refPath);
    auto r = rebuildBuiltin(builtinDir_, builtinDir_ + ".index.json", site->version, refPath, patch.fromSha256);
    if (!r) return r.error();
    rebuilt = std::move(*r);
    refFd = rebuilt.fd();
  }
  struct ::stat st {};
  if (::fstat(refFd, &st) != 0) return dz::sysError("stat", refPath, errno);
  auto reference = dz::fs::Mapping::read(refFd, refPath, static_cast<std::uint64_t>(st.st_size));
  if (!reference) return reference.error();

  const fetchTarget target{patchFileName(rel.Version, patch.from), patch.size, patch.sha256, partialName(rel, patch),
                           rel.Unpacked};
  std::optional<downloadMeter> meter;
  if (report) meter.emplace(downloadMeter{0, target.size, {}, report});
  fetchedFile pkg;
  if (auto got = fetch_.fetch(ctx, root, work->path(), target, meter ? &*meter : nullptr, pkg); !got) return got.error();

  const std::string contentPath = dz::path::join({work->path(), "content.zip"});
  auto digest = applyPatch(ctx, pkg.file, *reference, contentPath, rel);
  if (!digest) return digest.error();
  return placeArchive(ctx, contentPath, rel, rel.archiveSha256, *digest);
}

dz::Result<void> reader::placeArchive(const dz::Context& ctx, const std::string& contentPath, const release& rel,
                                      std::string_view expectedSha256, std::string_view knownSha256) {
  auto info = dz::fs::lstat(contentPath);
  if (!info) return info.error();
  if (info->size != static_cast<std::uint64_t>(rel.Unpacked)) return dz::invalidData("资源包长度不符");
  if (!expectedSha256.empty()) {
    std::string digest(knownSha256);
    if (digest.empty()) {
      auto read = sha256OfFile(contentPath);
      if (!read) return read.error();
      digest = std::move(*read);
    }
    if (digest != expectedSha256) return dz::invalidData("资源包校验失败");
  }
  if (auto e = ctx.err()) return *e;

  if (auto site = openSite(contentPath, required); !site) return site.error();

  const std::string finalPath = dz::path::join({root, rel.Version + ".zip"});
  if (auto moved = dz::fs::rename(contentPath, finalPath); !moved) {
    if (openSite(finalPath, required)) return {};
    return moved.error();
  }
  // Make the rename itself durable; the archive's bytes were flushed before it.
  (void)dz::fs::syncDir(root);
  return {};
}

}  // namespace docupdate
