// Package download and install: one streaming pass of download, size cap, digest and progress,
// then decompression into the archive, validation, and a rename into the cache.
#include "internal/docupdate/update.hpp"

#include "internal/docupdate/patch.hpp"

#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/path/path.hpp"
#include "internal/platform/xz/xz.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace docupdate {

dz::Result<std::size_t> downloadMeter::Write(std::string_view p) {
  received += static_cast<std::int64_t>(p.size());
  const auto now = clock ? clock() : std::chrono::steady_clock::now();
  if (received > total) return p.size();
  bool due = last == std::chrono::steady_clock::time_point{} || now - last >= std::chrono::milliseconds(200);
  if (received != total && !due) return p.size();
  last = now;
  if (auto r = report("downloading", received); !r) return r.error();
  return p.size();
}

namespace {

namespace fs = dz::fs;
using dz::httpclient::Response;

// An ETag or a date: anything longer is not one.
constexpr std::size_t maxValidatorSize = 1024;

// One file to download: its name under the base URL, its size and SHA-256, and the name of the
// partial download that keeps its bytes across installs.
struct fetchTarget {
  std::string name;
  std::int64_t size = 0;
  std::string sha256;
  std::string partial;
  std::int64_t after = 0;  // bytes the install writes once the download is done (the archive)
};

// Free bytes for this process on the file system of `path`; -1 when unknown.
std::int64_t freeBytes(const std::string& path) {
  struct ::statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}


// Where the package's bytes go: the partial download of this release when this install holds it,
// kept for the next install when the download ends early, or else a file of the work directory.
struct Package {
  std::string partialDir;  // empty: the bytes are not kept
  fs::File lock;
  fs::File file;
  std::string validator;  // the ETag or Last-Modified that the kept bytes came with; "" for none
  bool drop = false;      // the download ran to its end: the kept bytes go when the install ends
  ~Package() {
    if (partialDir.empty()) return;
    auto info = file.stat();
    if (drop || !info || info->size == 0) (void)fs::removeAll(partialDir);
  }
};

// Kept bytes must not keep a disk full: they go at the end of the install, with the reason logged.
void dropKept(Package& pkg, const std::string& why) {
  if (pkg.partialDir.empty() || pkg.drop) return;
  pkg.drop = true;
  dz::log::line("丢弃未完成的下载 " + pkg.partialDir + ": " + why);
}

// Takes the partial download directory `dir` for this install: made when missing, its lock
// taken without waiting. Fails when another install holds it.
dz::Result<fs::File> holdPartial(const std::string& dir) {
  if (auto made = fs::mkdirAll(dir, 0700); !made) return made.error();
  const std::string lockPath = dz::path::join({dir, holdFileName});
  // Twice: another install may make the lock file between our look and our making it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto existing = fs::openRegular(lockPath, O_RDONLY);
    if (existing) {
      auto taken = existing->tryLock(fs::LockMode::exclusive);
      if (!taken) return taken.error();
      if (!*taken) break;
      return std::move(*existing);
    }
    if (existing.error().kind() != dz::ErrorKind::notExist) return existing.error();
    if (auto made = fs::createLocked(lockPath)) return made;
  }
  return dz::failure("lock " + lockPath + ": held by another install");
}

// The file of a download: its partial download when it can be held (another install of the same
// release holding it, or a failure to make it, only costs the resumption), else "download.xz" in
// the work directory.
dz::Result<void> openPackage(const std::string& root, const std::string& work, const fetchTarget& target, Package& pkg) {
  const std::string partial = dz::path::join({root, target.partial});
  auto lock = holdPartial(partial);
  // The partial download must be a folder of this cache, not a link to one elsewhere.
  auto info = fs::lstat(partial);
  if (lock && info && info->isDir()) {
    auto file = fs::openRegular(dz::path::join({partial, "package.xz"}), O_RDWR | O_CREAT, 0666);
    if (file) {
      pkg.partialDir = partial;
      pkg.lock = std::move(*lock);
      pkg.file = std::move(*file);
      // The validator goes out as a header field: one with control bytes counts as none.
      auto v = fs::readRegular(dz::path::join({partial, "validator"}), maxValidatorSize);
      if (v && std::none_of(v->begin(), v->end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        pkg.validator = std::move(*v);
      }
      return {};
    }
  }
  auto file = fs::create(dz::path::join({work, "download.xz"}), 0666);
  if (!file) return file.error();
  pkg.file = std::move(*file);
  return {};
}

// Empties the package file for a download from the first byte.
dz::Result<void> startOver(Package& pkg) {
  if (auto t = pkg.file.truncate(0); !t) return t;
  if (::lseek(pkg.file.fd(), 0, SEEK_SET) < 0) return dz::sysError("seek", pkg.file.path(), errno);
  return {};
}

// How many kept bytes the download can resume from, after feeding them to `digest`: none
// without the validator that came with them, or when there are more than the package holds.
dz::Result<std::int64_t> keptBytes(Package& pkg, std::int64_t size, dz::crypto::Sha256& digest, char* buf,
                                   std::size_t bufSize) {
  auto info = pkg.file.stat();
  if (!info) return info.error();
  const auto kept = static_cast<std::int64_t>(info->size);
  if (kept == 0) return 0;
  if (pkg.validator.empty() || kept > size) {
    if (auto s = startOver(pkg); !s) return s.error();
    return 0;
  }
  for (std::int64_t seen = 0; seen < kept;) {
    auto n = pkg.file.read(buf, bufSize);
    if (!n) return n.error();
    if (*n == 0) return dz::failure("read " + pkg.file.path() + ": shorter than it was");
    digest.update(std::string_view(buf, *n));
    seen += static_cast<std::int64_t>(*n);
  }
  return kept;
}

// Whether a reply to a request for the bytes from `offset` on carries exactly them.
bool resumes(const Response& reply, std::int64_t offset, std::int64_t size) {
  if (reply.status() != 206) return false;
  const std::string expected =
      "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
  return reply.header("Content-Range") == expected;
}

// What identifies the reply's file for If-Range: a strong ETag, else the Last-Modified date.
std::string validatorOf(const Response& reply) {
  if (auto etag = reply.header("ETag"); etag && !etag->empty() && !etag->starts_with("W/")) return *etag;
  return reply.header("Last-Modified").value_or("");
}

// Records the validator of a download that starts from the first byte, before any byte of it is
// kept; without one the kept bytes will not be resumed. A failure only costs the resumption.
void keepValidator(Package& pkg, const Response& reply) {
  if (pkg.partialDir.empty()) return;
  const std::string path = dz::path::join({pkg.partialDir, "validator"});
  pkg.validator = validatorOf(reply);
  auto file = fs::openRegular(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (file && file->writeAll(pkg.validator) && file->close()) return;
  pkg.validator.clear();
  (void)fs::remove(path);
}

// Downloads `target` into `pkg`, from where an earlier download of it stopped: download, digest
// and progress in one pass, never more than one byte past its size; then checks its size and
// digest ("资源包校验失败") and rewinds the file. Reports "downloading" as bytes come and
// "applying" once the size is reached.
dz::Result<void> download(const dz::httpclient::Client& client, const std::string& base, const dz::Context& ctx,
                          const Reporter& report, const fetchTarget& target, Package& pkg) {
  std::array<char, 64 * 1024> buf;
  dz::crypto::Sha256 digest;
  auto kept = keptBytes(pkg, target.size, digest, buf.data(), buf.size());
  if (!kept) return kept.error();
  std::int64_t copied = *kept;
  // With less room than the rest of the download and what follows it, the install cannot end
  // well, and its kept bytes would only keep the disk full.
  if (const std::int64_t room = freeBytes(pkg.file.path()); room >= 0 && room < target.size - copied + target.after) {
    dropKept(pkg, "free space " + std::to_string(room) + " bytes, less than the install needs");
  }
  std::optional<Response> reply;
  if (copied < target.size) {
    const std::string url = base + target.name;
    std::vector<dz::httpclient::Header> range;
    if (copied > 0) range = {{"Range", "bytes=" + std::to_string(copied) + "-"}, {"If-Range", pkg.validator}};
    auto got = client.get(ctx, url, range);
    if (!got) return got.error();
    reply.emplace(std::move(*got));
    if (copied > 0 && !resumes(*reply, copied, target.size)) {
      // Not the rest of the same file: start over, with this reply when it is the whole file.
      copied = 0;
      digest = dz::crypto::Sha256();
      if (auto s = startOver(pkg); !s) return s.error();
      if (reply->status() != 200) {
        reply.reset();
        auto whole = client.get(ctx, url);
        if (!whole) return whole.error();
        reply.emplace(std::move(*whole));
      }
    }
    if (reply->status() != (copied > 0 ? 206 : 200)) {
      return dz::Error(target.name + ": HTTP " + std::to_string(reply->status()), dz::ErrorKind::badStatus);
    }
    if (copied == 0) keepValidator(pkg, *reply);
  }

  std::optional<downloadMeter> meter;
  if (report) {
    meter.emplace(downloadMeter{copied, target.size, {}, report});
    // A resumed download shows where it picked up.
    if (copied > 0) {
      if (auto r = report("downloading", copied); !r) return r.error();
    }
  }
  const std::int64_t cap = target.size + 1;
  while (reply && copied < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), cap - copied));
    auto n = reply->read(buf.data(), want);
    if (!n) {
      if (n.error().kind() == dz::ErrorKind::stalled && report) (void)report("stalled", copied);
      return n.error();
    }
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    if (auto w = pkg.file.writeAll(piece); !w) {
      if (w.error().sysErrno() == ENOSPC || w.error().sysErrno() == EDQUOT) dropKept(pkg, w.error().message());
      return w.error();
    }
    digest.update(piece);
    if (meter) {
      if (auto m = meter->Write(piece); !m) return m.error();
    }
    copied += static_cast<std::int64_t>(*n);
  }
  // The body has ended: what it gave is checked now, so the kept bytes have served their purpose.
  // Only a download that fails midway keeps them.
  pkg.drop = true;
  if (copied == target.size && report) {
    if (auto r = report("applying", target.size); !r) return r.error();
  }
  if (copied != target.size) return dz::invalidData("资源包校验失败");
  if (dz::crypto::hexLower(digest.finish()) != target.sha256) return dz::invalidData("资源包校验失败");
  if (::lseek(pkg.file.fd(), 0, SEEK_SET) < 0) return dz::sysError("seek", pkg.file.path(), errno);
  return {};
}

}  // namespace

dz::Result<void> reader::install(const dz::Context& ctx, const Reporter& report, release rel) {
  if (auto made = dz::fs::mkdirAll(root, 0700); !made) return made.error();
  // Whatever killed installs left behind, and the partial downloads of other releases.
  clearLeftovers(root, partialNames(rel));
  // Declared in this order so that they are released in reverse: the package file (with its
  // partial download, when that is to go), then the work directory.
  auto made = makeWorkDir(root);
  if (!made) return made.error();
  const std::unique_ptr<WorkDir> work = std::move(*made);
  const fetchTarget target{rel.Version + ".zip.xz", rel.Size, rel.SHA256, partialName(rel), rel.Unpacked};
  Package pkg;
  if (auto opened = openPackage(root, work->path(), target, pkg); !opened) return opened.error();
  if (auto got = download(client, base, ctx, report, target, pkg); !got) return got.error();

  // A header that is not xz already fails here, with the decompressor's error.
  auto decoder = dz::xz::Decoder::open(dz::xz::fdSource(pkg.file.fd()));
  if (!decoder) return decoder.error();

  std::array<char, 64 * 1024> buf;
  const std::string contentPath = dz::path::join({work->path(), "content.zip"});
  auto content = dz::fs::create(contentPath, 0666);
  if (!content) return content.error();
  const std::int64_t unpackedCap = rel.Unpacked + 1;
  std::int64_t unpacked = 0;
  std::optional<dz::Error> copyError;
  while (unpacked < unpackedCap) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), unpackedCap - unpacked));
    auto n = decoder->read(buf.data(), want);
    if (!n) {
      copyError = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto w = content->writeAll(std::string_view(buf.data(), *n)); !w) {
      copyError = w.error();
      break;
    }
    unpacked += static_cast<std::int64_t>(*n);
  }
  if (!copyError) {
    if (auto s = content->sync(); !s) copyError = s.error();
  }
  auto closed = content->close();
  if (copyError) return *copyError;
  if (!closed) return closed.error();
  if (unpacked != rel.Unpacked) return dz::invalidData("资源包长度不符");

  return placeArchive(ctx, contentPath, rel.Version);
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
  if (auto made = dz::fs::mkdirAll(root, 0700); !made) return made.error();
  clearLeftovers(root, partialNames(rel));
  auto made = makeWorkDir(root);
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
  Package pkg;
  if (auto opened = openPackage(root, work->path(), target, pkg); !opened) return opened.error();
  if (auto got = download(client, base, ctx, report, target, pkg); !got) return got.error();

  const std::string contentPath = dz::path::join({work->path(), "content.zip"});
  if (auto applied = applyPatch(ctx, pkg.file, reference->view(), contentPath, rel); !applied) return applied.error();
  return placeArchive(ctx, contentPath, rel.Version);
}

dz::Result<void> reader::placeArchive(const dz::Context& ctx, const std::string& contentPath, const std::string& version) {
  if (auto e = ctx.err()) return *e;

  if (auto site = openSite(contentPath, required); !site) return site.error();

  const std::string finalPath = dz::path::join({root, version + ".zip"});
  if (auto moved = dz::fs::rename(contentPath, finalPath); !moved) {
    if (openSite(finalPath, required)) return {};
    return moved.error();
  }
  // Make the rename itself durable; the archive's bytes were flushed before it.
  (void)dz::fs::syncDir(root);
  return {};
}

}  // namespace docupdate
