// Package download and install: one streaming pass of download, size cap, digest and progress,
// then decompression into the archive, validation, and a rename into the cache.
#include "internal/docupdate/update.hpp"

#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/path/path.hpp"
#include "internal/platform/xz/xz.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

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

// Removes the update work directory with everything in it when the install ends, however it ends.
struct WorkDir {
  std::string path;
  ~WorkDir() {
    if (!path.empty()) (void)dz::fs::removeAll(path);
  }
};

}  // namespace

dz::Result<void> reader::install(const dz::Context& ctx, const Reporter& report, release rel) {
  if (auto made = dz::fs::mkdirAll(root, 0700); !made) return made.error();
  auto tmp = dz::fs::makeTempDir(root, ".update-");
  if (!tmp) return tmp.error();
  // Declared in this order so that they are released in reverse: the package file, then the
  // reply, then the work directory.
  WorkDir work{*tmp};
  std::optional<dz::httpclient::Response> reply;
  dz::fs::File download;

  auto got = get(ctx, rel.Version + ".zip.xz");
  if (!got) return got.error();
  reply.emplace(std::move(*got));

  auto created = dz::fs::create(dz::path::join({work.path, "download.xz"}), 0666);
  if (!created) return created.error();
  download = std::move(*created);

  // Download, digest and progress in one pass, never more than one byte past the announced size.
  dz::crypto::Sha256 digest;
  std::optional<downloadMeter> meter;
  if (report) meter.emplace(downloadMeter{0, rel.Size, {}, report});
  const std::int64_t cap = rel.Size + 1;
  std::int64_t copied = 0;
  std::array<char, 64 * 1024> buf;
  while (copied < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), cap - copied));
    auto n = reply->read(buf.data(), want);
    if (!n) return n.error();
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    if (auto w = download.writeAll(piece); !w) return w.error();
    digest.update(piece);
    if (meter) {
      if (auto m = meter->Write(piece); !m) return m.error();
    }
    copied += static_cast<std::int64_t>(*n);
  }
  if (copied == rel.Size && report) {
    if (auto r = report("applying", rel.Size); !r) return r.error();
  }
  if (copied != rel.Size) return dz::failure("资源包校验失败");
  if (dz::crypto::hexLower(digest.finish()) != rel.SHA256) return dz::failure("资源包校验失败");

  if (::lseek(download.fd(), 0, SEEK_SET) < 0) return dz::sysError("seek", download.path(), errno);
  // A header that is not xz already fails here, with the decompressor's error.
  auto decoder = dz::xz::Decoder::open(dz::xz::fdSource(download.fd()));
  if (!decoder) return decoder.error();

  const std::string contentPath = dz::path::join({work.path, "content.zip"});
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
  if (unpacked != rel.Unpacked) return dz::failure("资源包长度不符");

  return placeArchive(ctx, contentPath, rel.Version);
}

dz::Result<void> reader::placeArchive(const dz::Context& ctx, const std::string& contentPath, const std::string& version) {
  if (auto e = ctx.err()) return *e;

  if (auto site = openSite(contentPath); !site) return site.error();

  const std::string finalPath = dz::path::join({root, version + ".zip"});
  if (auto moved = dz::fs::rename(contentPath, finalPath); !moved) {
    if (openSite(finalPath)) return {};
    return moved.error();
  }
  // Make the rename itself durable; the archive's bytes were flushed before it.
  (void)dz::fs::syncDir(root);
  return {};
}

}  // namespace docupdate
