// The fetcher: capped reads, resumable downloads into the cache's partial downloads, progress.
#include "internal/docupdate/fetch.hpp"

#include "internal/docupdate/update.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/path/path.hpp"

#include <fcntl.h>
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

dz::Result<std::int64_t> copyCapped(const ByteSource& source, std::int64_t limit, const ByteSink& sink) {
  std::array<char, 64 * 1024> buf;
  std::int64_t copied = 0;
  while (copied <= limit) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), limit + 1 - copied));
    auto n = source(buf.data(), want);
    if (!n) return n.error();
    if (*n == 0) break;
    if (auto s = sink(std::string_view(buf.data(), *n)); !s) return s.error();
    copied += static_cast<std::int64_t>(*n);
  }
  return copied;
}

fetchedFile::~fetchedFile() {
  if (partialDir.empty()) return;
  auto info = file.stat();
  if (drop || !info || info->size == 0) (void)dz::fs::removeAll(partialDir);
}

namespace {

namespace fs = dz::fs;
using dz::httpclient::Response;

// An ETag or a date: anything longer is not one.
constexpr std::size_t maxValidatorSize = 1024;

ByteSource bodyOf(Response& reply) {
  return [&reply](char* buf, std::size_t n) { return reply.read(buf, n); };
}

// Free bytes for this process on the file system of `path`; -1 when unknown.
std::int64_t freeBytes(const std::string& path) {
  struct ::statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

// Kept bytes must not keep a disk full: they go at the end of the install, with the reason logged.
void dropKept(fetchedFile& into, const std::string& why) {
  if (into.partialDir.empty() || into.drop) return;
  into.drop = true;
  dz::log::line("丢弃未完成的下载 " + into.partialDir + ": " + why);
}

}  // namespace

dz::Result<dz::fs::File> holdPartial(const std::string& dir) {
  namespace fs = dz::fs;
  if (auto made = fs::mkdirAll(dir, 0700); !made) return made.error();
  // A folder of this cache, not a link to one elsewhere: nothing is made inside before this holds.
  auto info = fs::lstat(dir);
  if (!info) return info.error();
  if (!info->isDir()) return dz::failure(dir + ": not a folder");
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

namespace {

// Opens the target's partial download when it can be held, with the validator its bytes came
// with; false when it cannot (another install of the same release holding it, or a failure to
// make it, only costs the resumption).
bool openPartial(const std::string& root, const fetchTarget& target, fetchedFile& into) {
  if (target.partial.empty()) return false;
  const std::string partial = dz::path::join({root, target.partial});
  auto lock = holdPartial(partial);
  if (!lock) return false;
  auto file = fs::openRegular(dz::path::join({partial, "package.xz"}), O_RDWR | O_CREAT, 0666);
  if (!file) return false;
  into.partialDir = partial;
  into.lock = std::move(*lock);
  into.file = std::move(*file);
  // The validator goes out as a header field: one with control bytes counts as none.
  auto v = fs::readRegular(dz::path::join({partial, "validator"}), maxValidatorSize);
  if (v && std::none_of(v->begin(), v->end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    into.validator = std::move(*v);
  }
  return true;
}

// The file of a download: its partial download, or else its file in the work directory.
dz::Result<void> openTarget(const std::string& root, const std::string& work, const fetchTarget& target, fetchedFile& into) {
  if (openPartial(root, target, into)) return {};
  auto file = fs::create(dz::path::join({work, target.local}), 0666);
  if (!file) return file.error();
  into.file = std::move(*file);
  return {};
}

// Empties the file for a download from the first byte.
dz::Result<void> startOver(fetchedFile& into) {
  if (auto t = into.file.truncate(0); !t) return t;
  if (::lseek(into.file.fd(), 0, SEEK_SET) < 0) return dz::sysError("seek", into.file.path(), errno);
  return {};
}

// How many kept bytes the download can resume from, after feeding them to `digest`: none
// without the validator that came with them, or when there are more than the file holds.
dz::Result<std::int64_t> keptBytes(fetchedFile& into, std::int64_t size, dz::crypto::Sha256& digest) {
  auto info = into.file.stat();
  if (!info) return info.error();
  const auto kept = static_cast<std::int64_t>(info->size);
  if (kept == 0) return 0;
  if (into.validator.empty() || kept > size) {
    if (auto s = startOver(into); !s) return s.error();
    return 0;
  }
  std::array<char, 64 * 1024> buf;
  for (std::int64_t seen = 0; seen < kept;) {
    auto n = into.file.read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return dz::failure("read " + into.file.path() + ": shorter than it was");
    digest.update(std::string_view(buf.data(), *n));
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
void keepValidator(fetchedFile& into, const Response& reply) {
  if (into.partialDir.empty()) return;
  const std::string path = dz::path::join({into.partialDir, "validator"});
  into.validator = validatorOf(reply);
  auto file = fs::openRegular(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (file && file->writeAll(into.validator) && file->close()) return;
  into.validator.clear();
  (void)fs::remove(path);
}

}  // namespace

fetcher::fetcher(std::string baseURL, dz::httpclient::ClientConfig config)
    : base(std::move(baseURL)), client(std::move(config)) {}

dz::Result<Response> fetcher::get(const dz::Context& ctx, const std::string& name) const {
  auto resp = client.get(ctx, base + name);
  if (!resp) return resp.error();
  if (resp->status() != 200) return dz::Error(name + ": HTTP " + std::to_string(resp->status()), dz::ErrorKind::badStatus);
  return resp;
}

dz::Result<std::string> fetcher::fetchSmall(const dz::Context& ctx, const std::string& name, std::size_t limit) const {
  auto resp = get(ctx, name);
  if (!resp) return resp.error();
  std::string body;
  auto n = copyCapped(bodyOf(*resp), static_cast<std::int64_t>(limit), [&body](std::string_view piece) -> dz::Result<void> {
    body.append(piece);
    return {};
  });
  if (!n) return n.error();
  return body;
}

namespace {

// The reply that carries the target's bytes from `copied` on; sets `copied` to 0 (and empties the
// file and the digest) when the server sends the whole file instead, or none matching the kept
// bytes. None when nothing is left to fetch.
dz::Result<std::optional<Response>> requestRest(const dz::httpclient::Client& client, const std::string& base,
                                                 const dz::Context& ctx, const fetchTarget& target, fetchedFile& into,
                                                 std::int64_t& copied, dz::crypto::Sha256& digest) {
  if (copied >= target.size) return std::optional<Response>();
  const std::string url = base + target.name;
  std::vector<dz::httpclient::Header> range;
  if (copied > 0) range = {{"Range", "bytes=" + std::to_string(copied) + "-"}, {"If-Range", into.validator}};
  auto got = client.get(ctx, url, range);
  if (!got) return got.error();
  std::optional<Response> reply(std::move(*got));
  if (copied > 0 && !resumes(*reply, copied, target.size)) {
    // Not the rest of the same file: start over, with this reply when it is the whole file.
    copied = 0;
    digest = dz::crypto::Sha256();
    if (auto s = startOver(into); !s) return s.error();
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
  if (copied == 0) keepValidator(into, *reply);
  return reply;
}

// The body into the file, the digest and the meter, to at most one byte past the target's size.
dz::Result<std::int64_t> receive(Response& reply, const fetchTarget& target, std::int64_t copied, fetchedFile& into,
                                 dz::crypto::Sha256& digest, downloadMeter* meter) {
  const ByteSource source = [&](char* buf, std::size_t n) -> dz::Result<std::size_t> {
    auto got = reply.read(buf, n);
    if (!got && got.error().kind() == dz::ErrorKind::stalled && meter) (void)meter->report("stalled", meter->received);
    return got;
  };
  const ByteSink sink = [&](std::string_view piece) -> dz::Result<void> {
    if (auto w = into.file.writeAll(piece); !w) {
      if (w.error().sysErrno() == ENOSPC || w.error().sysErrno() == EDQUOT) dropKept(into, w.error().message());
      return w.error();
    }
    digest.update(piece);
    if (meter) {
      if (auto m = meter->Write(piece); !m) return m.error();
    }
    return {};
  };
  auto n = copyCapped(source, target.size - copied, sink);
  if (!n) return n.error();
  return copied + *n;
}

}  // namespace

dz::Result<void> fetcher::fetch(const dz::Context& ctx, const std::string& root, const std::string& work,
                                const fetchTarget& target, downloadMeter* meter, fetchedFile& into) const {
  if (auto opened = openTarget(root, work, target, into); !opened) return opened.error();
  dz::crypto::Sha256 digest;
  auto kept = keptBytes(into, target.size, digest);
  if (!kept) return kept.error();
  std::int64_t copied = *kept;
  // With less room than the rest of the download and what follows it, the install cannot end
  // well, and its kept bytes would only keep the disk full.
  if (const std::int64_t room = freeBytes(into.file.path()); room >= 0 && room < target.size - copied + target.after) {
    dropKept(into, "free space " + std::to_string(room) + " bytes, less than the install needs");
  }
  auto reply = requestRest(client, base, ctx, target, into, copied, digest);
  if (!reply) return reply.error();
  if (meter) {
    meter->received += copied;
    // A resumed download shows where it picked up.
    if (copied > 0) {
      if (auto r = meter->report("downloading", meter->received); !r) return r.error();
    }
  }
  if (*reply) {
    auto n = receive(**reply, target, copied, into, digest, meter);
    if (!n) return n.error();
    copied = *n;
  }
  // The body has ended: what it gave is checked now, so the kept bytes have served their purpose,
  // unless the caller keeps them whole. Only a download that fails midway keeps them otherwise.
  if (!target.keepWhole || copied != target.size) into.drop = true;
  if (copied == target.size && meter && meter->received == meter->total) {
    if (auto r = meter->report("applying", meter->total); !r) return r.error();
  }
  if (copied != target.size) return target.mismatch;
  if (!target.sha256.empty() && dz::crypto::hexLower(digest.finish()) != target.sha256) {
    into.drop = true;
    return target.mismatch;
  }
  if (::lseek(into.file.fd(), 0, SEEK_SET) < 0) return dz::sysError("seek", into.file.path(), errno);
  return {};
}

}  // namespace docupdate
