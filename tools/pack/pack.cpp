#include "tools/pack/pack.hpp"

#include "internal/docupdate/update.hpp"
#include "internal/platform/base/io.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/json/json.hpp"
#include "internal/platform/path/path.hpp"
#include "internal/platform/text/text.hpp"
#include "internal/platform/xz/xz.hpp"
#include "internal/platform/zip/zip.hpp"
#include "internal/platform/zipwrite/zipwrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace pack {

namespace {

constexpr std::size_t chunkSize = 1 << 20;

struct Item {
  std::string name;  // relative to the source folder, "/"-separated
  dz::fs::FileInfo info;  // from lstat: links are never followed
};

// Removes a temporary file when the run ends, unless it was renamed into place.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) (void)dz::fs::remove(path);
  }
};

dz::Error refusal(const std::string& source, const std::string& what) {
  return dz::failure("cannot pack " + source + ": " + what);
}

std::string kindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFLNK: return "symbolic link";
    case S_IFDIR: return "directory";
    case S_IFIFO: return "named pipe";
    case S_IFSOCK: return "socket";
    case S_IFBLK: return "device";
    case S_IFCHR: return "character device";
    default: return "irregular file";
  }
}

// The server's rule for one entry, with the detail that helps the publisher.
std::string problemOf(std::string_view name, mode_t mode, std::uint64_t size) {
  std::string_view p = docupdate::entryProblem(name, dz::zip::methodStore, mode, size);
  if (p.empty()) return {};
  std::string out = dz::text::quote(name) + ": " + std::string(p);
  if (!dz::zip::isRegular(mode)) {
    out += " (" + kindOf(mode) + ")";
  } else if (size > docupdate::maxEntrySize) {
    out += " (" + std::to_string(size) + " bytes)";
  }
  return out;
}

// Collects every non-directory below `dir`, without following links, stopping as soon as there
// are more than the server accepts.
dz::Result<void> walk(const std::string& source, const std::string& rel, std::vector<Item>& items) {
  auto entries = dz::fs::readDir(rel.empty() ? source : dz::path::join({source, rel}));
  if (!entries) return entries.error();
  for (dz::fs::FileInfo& e : *entries) {
    std::string name = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.isDir()) {
      if (auto r = walk(source, name, items); !r) return r;
      continue;
    }
    if (items.size() == static_cast<std::size_t>(docupdate::maxEntries)) {
      return refusal(source, "more than " + std::to_string(docupdate::maxEntries) + " files");
    }
    items.push_back(Item{std::move(name), std::move(e)});
  }
  return {};
}

// The files to pack, in byte order of their names, checked as the server will check them.
dz::Result<std::vector<Item>> collect(const std::string& source) {
  auto root = dz::fs::stat(source);
  if (!root) return root.error();
  if (!root->isDir()) return dz::failure("cannot pack " + source + ": not a directory");
  std::vector<Item> items;
  if (auto r = walk(source, "", items); !r) return r.error();
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  for (const Item& it : items) {
    if (std::string p = problemOf(it.name, it.info.mode, it.info.size); !p.empty()) return refusal(source, p);
  }
  for (std::string_view required : docupdate::requiredSiteFiles) {
    auto at = std::lower_bound(items.begin(), items.end(), required,
                               [](const Item& a, std::string_view n) { return a.name < n; });
    if (at == items.end() || at->name != required) {
      return refusal(source, "missing required file " + dz::text::quote(required));
    }
    if (at->info.size == 0) return refusal(source, "required file " + dz::text::quote(required) + " is empty");
  }
  return items;
}

// Adds one file, opened without following a link and checked again on the open descriptor, so a
// file swapped after the walk cannot slip in.
dz::Result<void> addFile(dz::zipwrite::Writer& zip, const std::string& source, const Item& item) {
  const std::string full = dz::path::join({source, item.name});
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return dz::sysError("open", full, errno);
  dz::fs::File file(fd, full);
  auto info = file.stat();
  if (!info) return info.error();
  if (std::string p = problemOf(item.name, info->mode, info->size); !p.empty()) return refusal(source, p);
  if (auto r = zip.add(item.name, info->modTime, file.fd(), info->size); !r) {
    return r.error().wrap("cannot pack " + full);
  }
  return file.close();
}

dz::Result<void> preadAll(int fd, const std::string& path, char* buf, std::size_t n, std::uint64_t offset) {
  auto got = dz::preadFull(fd, buf, n, offset, path);
  if (!got) return got.error();
  if (*got < n) return dz::failure("read " + path + ": unexpected end of file");
  return {};
}

// Compresses the whole archive into `out` as one xz stream.
dz::Result<void> compress(const dz::fs::File& zip, std::uint64_t zipSize, const dz::fs::File& out,
                          const Options& options, const Progress& progress) {
  dz::xz::EncoderOptions xo;
  xo.preset = options.preset;
  xo.threads = options.threads;
  xo.blockSize = xzBlockSize;
  dz::xz::Progress report;
  if (progress.compressed) {
    report = [&](std::uint64_t in, std::uint64_t) -> dz::Result<void> {
      progress.compressed(std::min(in, zipSize), zipSize);
      return {};
    };
  }
  auto enc = dz::xz::Encoder::open(out.fd(), xo, report);
  if (!enc) return enc.error();
  std::vector<char> buf(chunkSize);
  for (std::uint64_t at = 0; at < zipSize;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), zipSize - at));
    if (auto r = preadAll(zip.fd(), zip.path(), buf.data(), n, at); !r) return r;
    if (auto r = enc->write(std::string_view(buf.data(), n)); !r) return r.error().wrap("compress " + out.path());
    at += n;
  }
  if (auto r = enc->finish(); !r) return r.error().wrap("compress " + out.path());
  return {};
}

dz::Result<std::string> sha256Of(const dz::fs::File& f, std::uint64_t size) {
  dz::crypto::Sha256 digest;
  std::vector<char> buf(chunkSize);
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
    if (auto r = preadAll(f.fd(), f.path(), buf.data(), n, at); !r) return r.error();
    digest.update(std::string_view(buf.data(), n));
    at += n;
  }
  return dz::crypto::hexLower(digest.finish());
}

// Makes a finished temporary file world-readable, durable and visible under its final name.
dz::Result<void> publish(dz::fs::File& f, TempFile& temp, const std::string& final) {
  if (::fchmod(f.fd(), 0644) != 0) return dz::sysError("chmod", f.path(), errno);
  if (auto r = f.sync(); !r) return r;
  if (auto r = f.close(); !r) return r;
  if (auto r = dz::fs::rename(temp.path, final); !r) return r;
  temp.path.clear();
  return {};
}

dz::Result<std::uint64_t> sizeOf(const dz::fs::File& f) {
  auto info = f.stat();
  if (!info) return info.error();
  return info->size;
}

}  // namespace

std::string versionAt(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const sys_seconds s = floor<seconds>(t);
  const sys_days day = floor<days>(s);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(s - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u%02d%02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string manifestText(const Summary& s) {
  std::string out = "{\"format\":1,\"sha256\":";
  dz::json::appendQuoted(out, s.sha256);
  out += ",\"size\":" + std::to_string(s.size) + ",\"unpackedSize\":" + std::to_string(s.unpackedSize) + ",\"version\":";
  dz::json::appendQuoted(out, s.version);
  out += "}\n";
  return out;
}

dz::Result<Summary> run(const Options& options, const Progress& progress) {
  if (!docupdate::isContentVersion(options.version)) {
    return dz::failure("invalid version " + dz::text::quote(options.version) + ": want 14 decimal digits");
  }
  auto items = collect(options.source);
  if (!items) return items.error();
  if (auto r = dz::fs::mkdirAll(options.output, 0755); !r) return r.error();

  Summary s;
  s.version = options.version;
  s.files = items->size();
  s.package = dz::path::join({options.output, options.version + ".zip.xz"});
  s.manifest = dz::path::join({options.output, "latest.json"});

  // The archive, written beside the outputs and removed at the end.
  auto zipFile = dz::fs::createTemp(options.output, ".pack-zip-");
  if (!zipFile) return zipFile.error();
  TempFile zipTemp{zipFile->path()};
  {
    dz::zipwrite::Writer zip(zipFile->fd(), zipFile->path());
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (auto r = addFile(zip, options.source, (*items)[i]); !r) return r.error();
      if (progress.files) progress.files(i + 1, items->size());
    }
    auto size = zip.finish();
    if (!size) return size.error();
    s.unpackedSize = *size;
  }
  if (s.unpackedSize > static_cast<std::uint64_t>(docupdate::maxUnpackedSize)) {
    return refusal(options.source, "the archive is " + std::to_string(s.unpackedSize) + " bytes, more than " +
                                       std::to_string(docupdate::maxUnpackedSize));
  }
  // Belt and braces: the archive must pass the very check that the server will run.
  if (auto site = docupdate::openSite(zipFile->path()); !site) {
    return site.error().wrap("the finished archive fails the server's check");
  }

  auto xzFile = dz::fs::createTemp(options.output, ".pack-xz-");
  if (!xzFile) return xzFile.error();
  TempFile xzTemp{xzFile->path()};
  if (auto r = compress(*zipFile, s.unpackedSize, *xzFile, options, progress); !r) return r.error();
  auto size = sizeOf(*xzFile);
  if (!size) return size.error();
  s.size = *size;
  if (s.size > static_cast<std::uint64_t>(docupdate::maxPackageSize)) {
    return refusal(options.source, "the package is " + std::to_string(s.size) + " bytes, more than " +
                                       std::to_string(docupdate::maxPackageSize));
  }
  auto digest = sha256Of(*xzFile, s.size);
  if (!digest) return digest.error();
  s.sha256 = *digest;

  auto jsonFile = dz::fs::createTemp(options.output, ".pack-json-");
  if (!jsonFile) return jsonFile.error();
  TempFile jsonTemp{jsonFile->path()};
  if (auto r = jsonFile->writeAll(manifestText(s)); !r) return r.error();

  // The package first, the manifest last: a manifest never names a package that is not there.
  if (auto r = publish(*xzFile, xzTemp, s.package); !r) return r.error();
  if (auto r = publish(*jsonFile, jsonTemp, s.manifest); !r) return r.error();
  if (auto r = dz::fs::syncDir(options.output); !r) return r.error();
  return s;
}

}  // namespace pack
