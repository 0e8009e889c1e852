#include "internal/docupdate/patch.hpp"

#include "internal/docupdate/incremental.hpp"
#include "internal/platform/base/io.hpp"
#include "internal/platform/base/unique_fd.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/path/path.hpp"
#include "internal/platform/zipwrite/zipwrite.hpp"
#include "internal/platform/zstd/zstd.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace docupdate {
namespace {

constexpr std::string_view digestKey = "{\"archiveSha256\":\"";
const char* const notRebuilt = "内置站点无法重建";
// The decoded bytes are hashed as the decoder reports them (after each piece of the frame), and
// the pages the decoding has touched are released once the process's resident size has grown by
// releaseGrowth since the last release, or releaseEvery bytes have been decoded. The resident size
// is what counts, not the bytes: the short matches of a rewritten file touch pages far apart, and
// a fault maps the pages around it that are in the page cache. It is read only when the thread
// has had a page fault since it was last read.
constexpr std::uint64_t releaseGrowth = 2 << 20;
constexpr std::size_t releaseEvery = 16 << 20;

// The page faults of the calling thread so far.
long pageFaults() {
  struct ::rusage use {};
  if (::getrusage(RUSAGE_THREAD, &use) != 0) return 0;
  return use.ru_minflt + use.ru_majflt;
}

// The resident size of this process, from /proc/self/statm (kept open); 0 when unknown.
class residentSize {
 public:
  residentSize() : fd_(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC)) {}
  std::uint64_t bytes() const {
    std::array<char, 128> buf{};
    const ssize_t got = fd_.get() < 0 ? -1 : ::pread(fd_.get(), buf.data(), buf.size(), 0);
    if (got <= 0) return 0;
    // "size resident shared ...", in pages.
    const std::string_view text(buf.data(), static_cast<std::size_t>(got));
    std::uint64_t pages = 0;
    const auto parsed = std::from_chars(text.data() + std::min(text.find(' '), text.size() - 1) + 1,
                                        text.data() + text.size(), pages);
    return parsed.ec == std::errc() ? pages * page_ : 0;
  }

 private:
  dz::UniqueFd fd_;
  std::uint64_t page_ = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
};

}  // namespace

std::string builtinArchiveDigest(const std::string& indexPath) {
  auto f = dz::fs::openRegular(indexPath, O_RDONLY);
  if (!f) return {};
  std::array<char, 128> buf{};
  auto n = dz::preadFull(f->fd(), buf.data(), buf.size(), 0, indexPath);
  if (!n || *n < digestKey.size() + 65) return {};
  const std::string_view head(buf.data(), *n);
  const std::string_view digest = head.substr(digestKey.size(), 64);
  if (!head.starts_with(digestKey) || head[digestKey.size() + 64] != '"' || !isLowerHexDigest(digest)) return {};
  return std::string(digest);
}

dz::Result<dz::fs::File> rebuildBuiltin(const std::string& siteDir, const std::string& indexPath,
                                        std::string_view version, const std::string& out, std::string_view sha256) {
  auto text = dz::fs::readRegular(indexPath, maxIndexUnpacked);
  if (!text) return text.error();
  auto index = decodeIndex(*text);
  if (!index) return index.error();
  text->clear();
  if (index->version != version || index->archiveSha256 != sha256) return dz::failure(notRebuilt);
  auto file = dz::fs::create(out, 0600);
  if (!file) return file.error();
  dz::zipwrite::Writer zip(file->fd(), out);
  for (const indexEntry& e : index->entries) {
    auto src = dz::fs::openRegular(dz::path::join({siteDir, e.name}), O_RDONLY);
    if (!src) return src.error();
    const dz::zipwrite::Time mtime{std::chrono::seconds(e.mtime)};
    if (auto added = zip.add(e.name, mtime, src->fd(), e.size); !added) return added.error();
    if (zip.lastCrc() != e.crc32) return dz::failure(notRebuilt + std::string(": ") + e.name);
  }
  auto size = zip.finish();
  if (!size) return size.error();
  if (*size != index->archiveSize) return dz::failure(notRebuilt);
  // Digest of what was written, read back from the file.
  dz::crypto::Sha256 digest;
  std::array<char, 256 * 1024> buf;
  for (std::uint64_t at = 0; at < *size;) {
    auto n = dz::preadFull(file->fd(), buf.data(), buf.size(), at, out);
    if (!n) return n.error();
    if (*n == 0) return dz::failure(notRebuilt);
    digest.update(std::string_view(buf.data(), *n));
    at += *n;
  }
  if (dz::crypto::hexLower(digest.finish()) != sha256) return dz::failure(notRebuilt);
  return file;
}

dz::Result<std::string> applyPatch(const dz::Context& ctx, dz::fs::File& patch, const dz::fs::Mapping& reference,
                                   const std::string& contentPath, const release& rel) {
  auto content = dz::fs::create(contentPath, 0666);
  if (!content) return content.error();
  std::optional<dz::Error> failed;
  dz::crypto::Sha256 sha;
  {
    auto out = dz::fs::Mapping::write(*content, static_cast<std::uint64_t>(rel.Unpacked));
    if (!out) return out.error();
    // The new bytes are hashed while they are in memory, and now and then the pages of both files
    // touched so far leave the process: they stay in the page cache, and a match that reaches
    // back maps them again, so the process holds a few MiB of each file, not both whole. Each page
    // of the output is mapped as it is first written, not with a large block of the file around it.
    out->adviseRandom();
    std::size_t hashed = 0;
    std::size_t releasedAt = 0;
    const residentSize resident;
    std::uint64_t residentAt = resident.bytes();
    long faultsAt = pageFaults();
    auto step = [&](std::size_t produced) {
      sha.update(std::string_view(out->data() + hashed, produced - hashed));
      hashed = produced;
      if (produced - releasedAt < releaseEvery) {
        const long faults = pageFaults();
        if (faults == faultsAt) return;
        faultsAt = faults;
        if (resident.bytes() < residentAt + releaseGrowth) return;
      }
      out->release(produced);
      reference.release(reference.size());
      releasedAt = produced;
      residentAt = resident.bytes();
      faultsAt = pageFaults();
    };
    auto decoder = dz::zstd::PatchDecoder::open(reference.view(), out->data(), out->size(), 1, step);
    if (!decoder) return decoder.error();
    std::array<char, 64 * 1024> buf;
    for (;;) {
      if (auto e = ctx.err()) return *e;
      auto n = patch.read(buf.data(), buf.size());
      if (!n) return n.error();
      if (*n == 0) break;
      if (auto fed = decoder->feed(std::string_view(buf.data(), *n)); !fed) {
        const bool larger = fed.error().message().starts_with("zstd: output larger");
        return larger ? dz::invalidData("资源包长度不符") : fed.error();
      }
    }
    if (!decoder->finished() || decoder->produced() != out->size()) return dz::invalidData("资源包长度不符");
    if (auto f = out->flush(contentPath); !f) failed = f.error();
  }
  if (!failed) {
    if (auto s = content->sync(); !s) failed = s.error();
  }
  auto closed = content->close();
  if (failed) return *failed;
  if (!closed) return closed.error();
  return dz::crypto::hexLower(sha.finish());
}

}  // namespace docupdate
