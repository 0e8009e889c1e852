#include "tools/pack/pack.hpp"

#include "internal/docupdate/incremental.hpp"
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
#include "internal/platform/zstd/zstd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <vector>

namespace pack {

namespace {

constexpr std::size_t chunkSize = 1 << 20;

struct Item {
  std::string name;  // relative to the source folder, "/"-separated
  dz::fs::FileInfo info;  // from lstat: links are never followed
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
dz::Result<std::vector<Item>> collect(const std::string& source, const std::vector<std::string>& required) {
  auto root = dz::fs::stat(source);
  if (!root) return root.error();
  if (!root->isDir()) return dz::failure("cannot pack " + source + ": not a directory");
  std::vector<Item> items;
  if (auto r = walk(source, "", items); !r) return r.error();
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  for (const Item& it : items) {
    if (std::string p = problemOf(it.name, it.info.mode, it.info.size); !p.empty()) return refusal(source, p);
  }
  for (const std::string& name : required) {
    auto at = std::lower_bound(items.begin(), items.end(), name,
                               [](const Item& a, std::string_view n) { return a.name < n; });
    if (at == items.end() || at->name != name) return refusal(source, "missing required file " + dz::text::quote(name));
    if (at->info.size == 0) return refusal(source, "required file " + dz::text::quote(name) + " is empty");
  }
  return items;
}

// Opens a file of the walk for reading, without following a link.
dz::Result<dz::fs::File> openItem(const std::string& source, const Item& item) {
  const std::string full = dz::path::join({source, item.name});
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return dz::sysError("open", full, errno);
  return dz::fs::File(fd, full);
}

// Pages and scripts: the files whose text a browser runs or follows. Extensions in any case.
bool isPageOrScript(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == "html" || ext == "htm" || ext == "js" || ext == "mjs";
}

// Whether the file's bytes contain `needle`, read in chunks that overlap by its length.
dz::Result<bool> contains(dz::fs::File& file, std::string_view needle) {
  std::string window;
  std::vector<char> buf(chunkSize);
  for (;;) {
    auto n = file.read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return false;
    window.append(buf.data(), *n);
    if (window.find(needle) != std::string::npos) return true;
    if (window.size() > needle.size()) window.erase(0, window.size() - needle.size());
  }
}

// The site reaches the update endpoint only from its own pages: a build in which no page or script
// names the control prefix could never check for updates again once installed. updates/index.html
// is looked at first, as it is where the panel belongs.
dz::Result<void> checkReachesUpdates(const std::string& source, const std::vector<Item>& items) {
  std::vector<const Item*> order;
  for (const Item& it : items) {
    if (!isPageOrScript(it.name)) continue;
    if (it.name == "updates/index.html") {
      order.insert(order.begin(), &it);
    } else {
      order.push_back(&it);
    }
  }
  for (const Item* it : order) {
    auto file = openItem(source, *it);
    if (!file) return file.error();
    auto found = contains(*file, docupdate::controlPrefix);
    if (!found) return found.error();
    if (*found) return {};
  }
  return refusal(source, "no page or script refers to the update endpoint " +
                             dz::text::quote(docupdate::controlPrefix) +
                             ", so its readers could never check for updates again (give updates/index.html "
                             "its update panel, or pass -allow-no-updates to pack it anyway)");
}

// Adds one file, opened without following a link and checked again on the open descriptor, so a
// file swapped after the walk cannot slip in.
// Returns the modification time the entry got, in whole seconds.
dz::Result<std::int64_t> addFile(dz::zipwrite::Writer& zip, const std::string& source, const Item& item) {
  auto file = openItem(source, item);
  if (!file) return file.error();
  auto info = file->stat();
  if (!info) return info.error();
  if (std::string p = problemOf(item.name, info->mode, info->size); !p.empty()) return refusal(source, p);
  if (auto r = zip.add(item.name, info->modTime, file->fd(), info->size); !r) {
    return r.error().wrap("cannot pack " + file->path());
  }
  if (auto r = file->close(); !r) return r.error();
  return std::chrono::floor<std::chrono::seconds>(info->modTime).time_since_epoch().count();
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
dz::Result<void> publish(dz::fs::File& f, dz::fs::RemoveOnExit& temp, const std::string& final) {
  if (::fchmod(f.fd(), 0644) != 0) return dz::sysError("chmod", f.path(), errno);
  if (auto r = f.sync(); !r) return r;
  if (auto r = f.close(); !r) return r;
  if (auto r = dz::fs::rename(temp.path(), final); !r) return r;
  temp.release();
  return {};
}

dz::Result<std::uint64_t> sizeOf(const dz::fs::File& f) {
  auto info = f.stat();
  if (!info) return info.error();
  return info->size;
}

// Creates `path` exclusively with `mode` and writes `data` to stable storage; on failure the
// file is removed again.
dz::Result<void> writeNew(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return dz::sysError("create", path, errno);
  dz::fs::File f(fd, path);
  dz::fs::RemoveOnExit unfinished{path};
  if (::fchmod(fd, mode) != 0) return dz::sysError("chmod", path, errno);
  if (auto r = f.writeAll(data); !r) return r;
  if (auto r = f.sync(); !r) return r;
  if (auto r = f.close(); !r) return r;
  unfinished.release();
  return {};
}

// The private key file's text, wiped from memory when it goes.
struct Secret {
  std::string text;
  ~Secret() { dz::crypto::wipe(text); }
};

dz::Result<void> readKey(const std::string& path, Secret& key) {
  auto text = dz::fs::readFile(path);
  if (!text) return text.error();
  key.text = std::move(*text);
  if (auto pub = dz::crypto::ed25519PublicKey(key.text); !pub) return pub.error().wrap("signing key " + path);
  return {};
}

// The SHA-256 of every entry of `archive`, as lower-case hexadecimal digits, in archive order.
dz::Result<std::vector<std::string>> entryDigests(const dz::zip::Archive& archive) {
  std::vector<std::string> out;
  out.reserve(archive.size());
  std::vector<char> buf(chunkSize);
  for (std::size_t i = 0; i < archive.size(); ++i) {
    dz::crypto::Sha256 digest;
    for (std::uint64_t at = 0;;) {
      auto n = archive.readAt(i, buf.data(), buf.size(), at);
      if (!n) return n.error().wrap(archive.path() + ": " + dz::text::quote(archive.entries()[i].name));
      if (*n == 0) break;
      digest.update(std::string_view(buf.data(), *n));
      at += *n;
    }
    out.push_back(dz::crypto::hexLower(digest.finish()));
  }
  return out;
}

// Compresses `data` pulled piece by piece into `out` as one xz stream, on one thread: entry files
// and the index are small, and one thread gives the same bytes on every machine.
dz::Result<void> compressSmall(const std::function<dz::Result<std::size_t>(char*, std::size_t)>& data,
                               const dz::fs::File& out, std::uint32_t preset) {
  auto enc = dz::xz::Encoder::open(out.fd(), {.preset = preset, .threads = 1});
  if (!enc) return enc.error();
  std::vector<char> buf(chunkSize);
  for (;;) {
    auto n = data(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    if (auto r = enc->write(std::string_view(buf.data(), *n)); !r) return r.error().wrap("compress " + out.path());
  }
  if (auto r = enc->finish(); !r) return r.error().wrap("compress " + out.path());
  return {};
}

// Name → digest of every entry of a published package: the package is decompressed beside the
// outputs and read like the application reads its archive.
// A file of the output folder's, removed when it goes.
struct TempFile {
  dz::fs::File file;
  dz::fs::RemoveOnExit remove;
};

// The archive of a published package, decompressed beside the outputs.
dz::Result<TempFile> unpackPublished(const Options& options, const std::string& version) {
  const std::string package = dz::path::join({options.output, version + ".zip.xz"});
  auto in = dz::fs::openRead(package);
  if (!in) return in.error().wrap("previous version " + version);
  auto unpacked = dz::fs::createTemp(options.output, ".pack-prev-");
  if (!unpacked) return unpacked.error();
  TempFile out{std::move(*unpacked), dz::fs::RemoveOnExit{}};
  out.remove = dz::fs::RemoveOnExit(out.file.path());
  auto decoder = dz::xz::Decoder::open(dz::xz::fdSource(in->fd()));
  if (!decoder) return decoder.error().wrap(package);
  std::vector<char> buf(chunkSize);
  for (;;) {
    auto n = decoder->read(buf.data(), buf.size());
    if (!n) return n.error().wrap(package);
    if (*n == 0) break;
    if (auto r = out.file.writeAll(std::string_view(buf.data(), *n)); !r) return r.error();
  }
  return out;
}

dz::Result<std::unordered_map<std::string, std::string>> publishedEntries(const Options& options,
                                                                          const std::string& version) {
  const std::string package = dz::path::join({options.output, version + ".zip.xz"});
  auto unpacked = unpackPublished(options, version);
  if (!unpacked) return unpacked.error();
  auto archive = dz::zip::Archive::open(unpacked->file.path());
  if (!archive) return archive.error().wrap(package);
  auto digests = entryDigests(**archive);
  if (!digests) return digests.error();
  std::unordered_map<std::string, std::string> out;
  for (std::size_t i = 0; i < (*archive)->size(); ++i) out.emplace((*archive)->entries()[i].name, (*digests)[i]);
  return out;
}

// Writes the entry files that some previous version lacks (unless already published: they are
// named by their content) and returns the index, compressed, under a temporary name.
dz::Result<dz::fs::File> writeIncremental(const Options& options, const dz::zip::Archive& archive,
                                          const std::vector<std::int64_t>& mtimes, Summary& s) {
  std::vector<std::unordered_map<std::string, std::string>> bases;
  for (const std::string& v : options.previous) {
    auto entries = publishedEntries(options, v);
    if (!entries) return entries.error();
    bases.push_back(std::move(*entries));
  }
  auto digests = entryDigests(archive);
  if (!digests) return digests.error();

  docupdate::contentIndex index;
  index.version = s.version;
  index.bases = options.previous;
  const std::string blobDir = dz::path::join({options.output, "entries"});
  if (auto r = dz::fs::mkdirAll(blobDir, 0755); !r) return r.error();
  for (std::size_t i = 0; i < archive.size(); ++i) {
    const dz::zip::Entry& e = archive.entries()[i];
    docupdate::indexEntry entry{e.name, e.uncompressedSize, mtimes[i], e.crc32, "", 0};
    const std::string& sha = (*digests)[i];
    const bool changed = std::any_of(bases.begin(), bases.end(), [&](const auto& base) {
      auto at = base.find(e.name);
      return at == base.end() || at->second != sha;
    });
    if (changed) {
      entry.sha256 = sha;
      ++s.changed;
      const std::string blob = dz::path::join({options.output, docupdate::blobFileName(entry.sha256)});
      auto have = dz::fs::stat(blob);
      if (!have) {
        auto file = dz::fs::createTemp(blobDir, ".pack-entry-");
        if (!file) return file.error();
        dz::fs::RemoveOnExit temp{file->path()};
        std::uint64_t at = 0;
        auto piece = [&](char* buf, std::size_t n) -> dz::Result<std::size_t> {
          auto got = archive.readAt(i, buf, n, at);
          if (got) at += *got;
          return got;
        };
        if (auto r = compressSmall(piece, *file, options.preset); !r) return r.error();
        if (auto r = publish(*file, temp, blob); !r) return r.error();
        have = dz::fs::stat(blob);
        if (!have) return have.error();
        ++s.newBlobs;
      }
      entry.blobSize = static_cast<std::int64_t>(have->size);
    }
    index.entries.push_back(std::move(entry));
  }
  if (auto r = dz::fs::syncDir(blobDir); !r) return r.error();

  const std::string text = docupdate::encodeIndex(index);
  if (text.size() > docupdate::maxIndexUnpacked) {
    return refusal(options.source, "the index of the incremental update would exceed " +
                                       std::to_string(docupdate::maxIndexUnpacked) + " bytes");
  }
  auto file = dz::fs::createTemp(options.output, ".pack-index-");
  if (!file) return file.error();
  dz::fs::RemoveOnExit temp{file->path()};
  std::size_t at = 0;
  auto piece = [&](char* buf, std::size_t n) -> dz::Result<std::size_t> {
    const std::size_t k = std::min(n, text.size() - at);
    std::copy_n(text.data() + at, k, buf);
    at += k;
    return k;
  };
  if (auto r = compressSmall(piece, *file, options.preset); !r) return r.error();
  auto size = sizeOf(*file);
  if (!size) return size.error();
  if (*size > static_cast<std::uint64_t>(docupdate::maxIndexSize)) {
    return refusal(options.source, "the compressed index would exceed " + std::to_string(docupdate::maxIndexSize) + " bytes");
  }
  auto digest = sha256Of(*file, *size);
  if (!digest) return digest.error();
  s.index = dz::path::join({options.output, docupdate::indexFileName(s.version)});
  s.indexSize = *size;
  s.indexSha256 = *digest;
  temp.release();  // the caller's now
  return std::move(*file);
}

// The time every entry of a built-in archive carries: its version's, read as UTC, so that the
// archive depends on the folder's names and bytes alone, not on when its files were copied.
dz::zipwrite::Time timeOfVersion(std::string_view v) {
  using namespace std::chrono;
  auto num = [&](std::size_t at, std::size_t n) {
    int x = 0;
    for (std::size_t i = at; i < at + n; ++i) x = x * 10 + (v[i] - '0');
    return x;
  };
  const year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(4, 2))), day(static_cast<unsigned>(num(6, 2)))};
  if (!ymd.ok()) return dz::zipwrite::Time{};
  return sys_days(ymd) + hours(num(8, 2)) + minutes(num(10, 2)) + seconds(num(12, 2));
}

// The archive of a built-in site folder, as the application rebuilds it from its index: the
// folder's files in byte order of their names, each with the version's time. Also returns that
// index (without the archive's digest).
dz::Result<TempFile> builtinArchive(const std::string& source, const std::string& version, const std::string& dir,
                                    const std::vector<std::string>& required, docupdate::contentIndex& index) {
  auto items = collect(source, required);
  if (!items) return items.error();
  auto made = dz::fs::createTemp(dir, ".pack-builtin-");
  if (!made) return made.error();
  TempFile out{std::move(*made), dz::fs::RemoveOnExit{}};
  out.remove = dz::fs::RemoveOnExit(out.file.path());
  const dz::zipwrite::Time time = timeOfVersion(version);
  const std::int64_t mtime = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  index = {};
  index.version = version;
  dz::zipwrite::Writer zip(out.file.fd(), out.file.path());
  for (const Item& item : *items) {
    auto file = openItem(source, item);
    if (!file) return file.error();
    auto info = file->stat();
    if (!info) return info.error();
    if (std::string p = problemOf(item.name, info->mode, info->size); !p.empty()) return refusal(source, p);
    if (auto r = zip.add(item.name, time, file->fd(), info->size); !r) return r.error().wrap("cannot pack " + file->path());
    index.entries.push_back(docupdate::indexEntry{item.name, info->size, mtime, zip.lastCrc(), "", 0});
  }
  auto size = zip.finish();
  if (!size) return size.error();
  index.archiveSize = *size;
  return out;
}

// Writes the patch that turns `reference` (a whole archive) into `target`, under a temporary name
// in the output folder; fills in everything of `offer` but `from`.
dz::Result<TempFile> writePatch(const Options& options, const dz::fs::File& reference, const dz::fs::File& target,
                                std::uint64_t targetSize, docupdate::patchOffer& offer) {
  auto refSize = sizeOf(reference);
  if (!refSize) return refSize.error();
  auto refMap = dz::fs::Mapping::read(reference, *refSize);
  if (!refMap) return refMap.error();
  auto targetMap = dz::fs::Mapping::read(target, targetSize);
  if (!targetMap) return targetMap.error();
  auto fromSha = sha256Of(reference, *refSize);
  if (!fromSha) return fromSha.error();
  auto made = dz::fs::createTemp(options.output, ".pack-patch-");
  if (!made) return made.error();
  TempFile out{std::move(*made), dz::fs::RemoveOnExit{}};
  out.remove = dz::fs::RemoveOnExit(out.file.path());
  if (auto r = dz::zstd::encodePatch(refMap->view(), targetMap->view(), out.file.fd(), out.file.path(), options.patchLevel);
      !r) {
    return r.error();
  }
  auto size = sizeOf(out.file);
  if (!size) return size.error();
  auto sha = sha256Of(out.file, *size);
  if (!sha) return sha.error();
  offer.fromSha256 = *fromSha;
  offer.sha256 = *sha;
  offer.size = static_cast<std::int64_t>(*size);
  return out;
}

// The reference of the built-in site's patch: the archive given, or the one its folder makes.
dz::Result<TempFile> builtinReference(const Options& options) {
  auto info = dz::fs::stat(options.builtin);
  if (!info) return info.error().wrap("built-in site");
  if (info->isDir()) {
    docupdate::contentIndex index;
    return builtinArchive(options.builtin, options.builtinVersion, options.output, options.required, index);
  }
  auto file = dz::fs::openRead(options.builtin);
  if (!file) return file.error();
  return TempFile{std::move(*file), dz::fs::RemoveOnExit{}};
}

// One patch per previous version and one from the built-in site, each under a temporary name.
dz::Result<std::vector<TempFile>> writePatches(const Options& options, const dz::fs::File& archive, Summary& s) {
  std::vector<TempFile> out;
  auto one = [&](const dz::fs::File& reference, const std::string& from) -> dz::Result<void> {
    docupdate::patchOffer offer{from, "", "", 0};
    auto patch = writePatch(options, reference, archive, s.unpackedSize, offer);
    if (!patch) return patch.error().wrap("patch from " + from);
    s.patches.push_back(std::move(offer));
    out.push_back(std::move(*patch));
    return {};
  };
  for (const std::string& v : options.previous) {
    auto reference = unpackPublished(options, v);
    if (!reference) return reference.error();
    if (auto r = one(reference->file, v); !r) return r.error();
  }
  if (!options.builtin.empty()) {
    auto reference = builtinReference(options);
    if (!reference) return reference.error();
    if (auto r = one(reference->file, options.builtinVersion); !r) return r.error();
  }
  return out;
}

// A version already published must keep its bytes: readers who installed it would never get
// other ones, since they are not newer.
dz::Result<void> checkPublished(const Options& options, const Summary& s) {
  if (options.replace) return {};
  auto existing = dz::fs::openRead(s.package);
  if (!existing) return existing.error().kind() == dz::ErrorKind::notExist ? dz::Result<void>() : existing.error();
  auto size = sizeOf(*existing);
  if (!size) return size.error();
  auto digest = sha256Of(*existing, *size);
  if (!digest) return digest.error();
  if (*digest == s.sha256) return {};
  return dz::failure("refusing version " + s.version + ": " + s.package +
                     " is already published with other bytes, and readers who installed it would never get these; "
                     "pack under a later -version, or pass -replace to overwrite it");
}

// An unsigned run over an output folder that holds the signature of an earlier latest.json
// removes it, just before the new manifest goes in place: an application with keys would refuse
// the new manifest with a signature that does not fit it.
dz::Result<void> removeStaleSignature(const Options& options, Summary& s) {
  const std::string sig = dz::path::join({options.output, "latest.json.sig"});
  auto info = dz::fs::lstat(sig);
  if (!info) return info.error().kind() == dz::ErrorKind::notExist ? dz::Result<void>() : info.error();
  if (auto r = dz::fs::remove(sig); !r) return r;
  s.staleSignature = sig;
  return {};
}

// How far the moment `version` names lies ahead of `now`, in seconds; `version` is a content version.
std::int64_t secondsAhead(std::string_view version, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto digits = [&](std::size_t at, std::size_t n) {
    int out = 0;
    for (char c : version.substr(at, n)) out = out * 10 + (c - '0');
    return out;
  };
  const sys_days day{year{digits(0, 4)} / static_cast<unsigned>(digits(4, 2)) / static_cast<unsigned>(digits(6, 2))};
  const sys_seconds at = day + hours(digits(8, 2)) + minutes(digits(10, 2)) + seconds(digits(12, 2));
  return (at - floor<seconds>(now)).count();
}

std::string standing(std::int64_t epoch, const std::string& version) {
  return epoch == 0 ? version : "epoch " + std::to_string(epoch) + ", version " + version;
}

// The release that latest.json in the output folder announces; none when there is no such file.
dz::Result<std::optional<docupdate::release>> announced(const Options& options) {
  const std::string path = dz::path::join({options.output, "latest.json"});
  auto text = dz::fs::readFile(path);
  if (!text) {
    if (text.error().kind() == dz::ErrorKind::notExist) return std::optional<docupdate::release>();
    return text.error();
  }
  auto rel = docupdate::decodeManifest(*text);
  if (!rel) {
    return dz::failure("cannot read " + path + ": " + rel.error().message() +
                       " (remove it, or pack into another output folder)");
  }
  return std::optional<docupdate::release>(std::move(*rel));
}

}  // namespace

dz::Result<void> checkRelease(const Options& options) {
  const std::string& v = options.version;
  if (std::string problem = docupdate::dateTimeProblem(v); !problem.empty()) {
    return dz::failure("invalid version " + dz::text::quote(v) + ": " + problem +
                       ", not a real UTC date and time (YYYYMMDDHHMMSS)");
  }
  const auto now = std::chrono::system_clock::now();
  constexpr std::int64_t day = 24 * 60 * 60;
  if (const std::int64_t ahead = secondsAhead(v, now); !options.allowFuture && ahead > day) {
    return dz::failure("refusing version " + v + ": it lies more than " + std::to_string(ahead / day) +
                       (ahead / day == 1 ? " day" : " days") + " ahead of this machine's clock (" + docupdate::versionAt(now) +
                       " UTC), and readers who install it would take no real later release as newer; "
                       "check the version, or pass -allow-future if it is meant");
  }
  if (options.epoch < 0) return dz::failure("invalid -epoch " + std::to_string(options.epoch) + ": want 0 or more");
  if (!options.expires.empty()) {
    if (std::string problem = docupdate::dateTimeProblem(options.expires); !problem.empty()) {
      return dz::failure("invalid -expires " + dz::text::quote(options.expires) + ": " + problem +
                         ", not a real UTC date and time (YYYYMMDDHHMMSS)");
    }
    if (options.expires <= docupdate::versionAt(now)) {
      return dz::failure("refusing -expires " + options.expires + ": it has passed (" + docupdate::versionAt(now) +
                         " UTC), so every check would refuse the manifest; give a later one");
    }
  }
  if (options.output.empty()) return {};
  auto last = announced(options);
  if (!last) {
    if (options.allowOlder) return {};
    return last.error();
  }
  if (!*last) return {};
  const docupdate::release& before = **last;
  const std::string where = dz::path::join({options.output, "latest.json"});
  if (options.epoch > before.epoch + 1) {
    return dz::failure("refusing -epoch " + std::to_string(options.epoch) + ": " + where + " announces epoch " +
                       std::to_string(before.epoch) + ", and one step is all it takes to pass every version of it: " +
                       "pass -epoch " + std::to_string(before.epoch + 1));
  }
  const docupdate::stamp mine{options.epoch, v};
  if (mine < docupdate::stampOf(before) && !options.allowOlder) {
    std::string hint = options.epoch < before.epoch
                           ? "pass -epoch " + std::to_string(before.epoch) + " (every release after an epoch's first carries it)"
                           : "pass a later -version, or -epoch " + std::to_string(options.epoch + 1) +
                                 " to make readers take this lower version";
    return dz::failure("refusing " + standing(options.epoch, v) + ": " + where + " already announces " +
                       standing(before.epoch, before.Version) + ", and readers never install a release below one they have; " +
                       hint + ", or -allow-older to announce it anyway");
  }
  return {};
}

dz::Result<std::string> makeKey(const std::string& path) {
  auto pair = dz::crypto::generateEd25519();
  if (!pair) return pair.error();
  Secret secret{std::move(pair->privatePem)};
  const std::string pub = dz::crypto::hexLower(pair->publicKey);
  if (auto r = writeNew(path, secret.text, 0600); !r) return r.error();
  if (auto r = writeNew(path + ".pub", pub + "\n", 0644); !r) {
    (void)dz::fs::remove(path);
    return r.error();
  }
  return pub;
}

dz::Result<std::string> describeBuiltin(const std::string& source, const std::string& version, const std::string& output,
                                        const std::vector<std::string>& required) {
  if (!docupdate::isContentVersion(version)) {
    return dz::failure("invalid version " + dz::text::quote(version) + ": want 14 decimal digits");
  }
  const std::string dir = dz::path::dir(output);
  if (auto r = dz::fs::mkdirAll(dir, 0755); !r) return r.error();
  docupdate::contentIndex index;
  auto archive = builtinArchive(source, version, dir, required, index);
  if (!archive) return archive.error();
  if (auto site = docupdate::openSite(archive->file.path(), required); !site) {
    return site.error().wrap("the built-in archive fails the server's check");
  }
  auto digest = sha256Of(archive->file, index.archiveSize);
  if (!digest) return digest.error();
  index.archiveSha256 = *digest;
  if (auto r = dz::fs::writeFileAtomic(output, docupdate::encodeIndex(index)); !r) return r.error();
  if (::chmod(output.c_str(), 0644) != 0) return dz::sysError("chmod", output, errno);
  return *digest;
}

dz::Result<std::string> publicKeyOf(const std::string& path) {
  Secret key;
  if (auto r = readKey(path, key); !r) return r.error();
  auto pub = dz::crypto::ed25519PublicKey(key.text);
  if (!pub) return pub.error();
  return dz::crypto::hexLower(*pub);
}

std::string versionAt(std::chrono::system_clock::time_point t) { return docupdate::versionAt(t); }

std::string manifestText(const Summary& s) {
  std::string out = "{";
  if (!s.patches.empty()) {
    out += "\"archiveSha256\":";
    dz::json::appendQuoted(out, s.archiveSha256);
    out += ",";
  }
  // Only when set, so a release without them reads as before.
  if (s.epoch != 0) out += "\"epoch\":" + std::to_string(s.epoch) + ",";
  if (!s.expires.empty()) {
    out += "\"expires\":";
    dz::json::appendQuoted(out, s.expires);
    out += ",";
  }
  out += "\"format\":1,";
  if (!s.index.empty()) {
    out += "\"incremental\":{\"archiveSha256\":";
    dz::json::appendQuoted(out, s.archiveSha256);
    out += ",\"index\":";
    dz::json::appendQuoted(out, docupdate::indexFileName(s.version));
    out += ",\"indexSha256\":";
    dz::json::appendQuoted(out, s.indexSha256);
    out += ",\"indexSize\":" + std::to_string(s.indexSize) + "},";
  }
  if (!s.patches.empty()) {
    out += "\"patches\":[";
    for (std::size_t i = 0; i < s.patches.size(); ++i) {
      const docupdate::patchOffer& p = s.patches[i];
      out += i > 0 ? ",{\"from\":" : "{\"from\":";
      dz::json::appendQuoted(out, p.from);
      out += ",\"fromSha256\":";
      dz::json::appendQuoted(out, p.fromSha256);
      out += ",\"sha256\":";
      dz::json::appendQuoted(out, p.sha256);
      out += ",\"size\":" + std::to_string(p.size) + "}";
    }
    out += "],";
  }
  out += "\"sha256\":";
  dz::json::appendQuoted(out, s.sha256);
  out += ",\"size\":" + std::to_string(s.size) + ",\"unpackedSize\":" + std::to_string(s.unpackedSize) + ",\"version\":";
  dz::json::appendQuoted(out, s.version);
  out += "}\n";
  return out;
}

std::vector<std::string> defaultRequiredFiles() { return docupdate::requiredSiteFiles; }

namespace {

// The files of the source folder once every check of the folder itself has passed.
dz::Result<std::vector<Item>> checkedItems(const Options& options) {
  auto items = collect(options.source, options.required);
  if (!items) return items.error();
  std::uint64_t bytes = 0;
  for (const Item& it : *items) bytes += it.info.size;
  if (bytes > static_cast<std::uint64_t>(docupdate::maxUnpackedSize)) {
    return refusal(options.source, "the files hold " + std::to_string(bytes) + " bytes, more than an archive may (" +
                                       std::to_string(docupdate::maxUnpackedSize) + ")");
  }
  if (!options.allowNoUpdates) {
    if (auto r = checkReachesUpdates(options.source, *items); !r) return r.error();
  }
  return items;
}

}  // namespace

dz::Result<SiteCheck> checkSite(const Options& options) {
  auto items = checkedItems(options);
  if (!items) return items.error();
  SiteCheck c;
  c.files = items->size();
  for (const Item& it : *items) c.bytes += it.info.size;
  return c;
}

dz::Result<Summary> run(const Options& options, const Progress& progress) {
  if (auto r = checkRelease(options); !r) return r.error();
  // A key that cannot sign fails the run before anything is written.
  Secret key;
  if (!options.signingKey.empty()) {
    if (auto r = readKey(options.signingKey, key); !r) return r.error();
  }
  auto items = checkedItems(options);
  if (!items) return items.error();
  if (auto r = dz::fs::mkdirAll(options.output, 0755); !r) return r.error();

  Summary s;
  s.version = options.version;
  s.epoch = options.epoch;
  s.expires = options.expires;
  s.files = items->size();
  s.package = dz::path::join({options.output, options.version + ".zip.xz"});
  s.manifest = dz::path::join({options.output, "latest.json"});

  // The archive, written beside the outputs and removed at the end.
  auto zipFile = dz::fs::createTemp(options.output, ".pack-zip-");
  if (!zipFile) return zipFile.error();
  dz::fs::RemoveOnExit zipTemp{zipFile->path()};
  std::vector<std::int64_t> mtimes;  // of the entries, for the index
  {
    dz::zipwrite::Writer zip(zipFile->fd(), zipFile->path());
    for (std::size_t i = 0; i < items->size(); ++i) {
      auto mtime = addFile(zip, options.source, (*items)[i]);
      if (!mtime) return mtime.error();
      mtimes.push_back(*mtime);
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
  if (auto site = docupdate::openSite(zipFile->path(), options.required); !site) {
    return site.error().wrap("the finished archive fails the server's check");
  }

  auto xzFile = dz::fs::createTemp(options.output, ".pack-xz-");
  if (!xzFile) return xzFile.error();
  dz::fs::RemoveOnExit xzTemp{xzFile->path()};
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
  if (auto r = checkPublished(options, s); !r) return r.error();

  // The incremental form: entry files first, then the index they belong to.
  std::optional<dz::fs::File> indexFile;
  dz::fs::RemoveOnExit indexTemp;
  if (!options.previous.empty()) {
    auto archive = dz::zip::Archive::open(zipFile->path());
    if (!archive) return archive.error();
    auto made = writeIncremental(options, **archive, mtimes, s);
    if (!made) return made.error();
    indexFile.emplace(std::move(*made));
    indexTemp = dz::fs::RemoveOnExit(indexFile->path());
  }
  if (!options.previous.empty() || !options.builtin.empty()) {
    auto whole = sha256Of(*zipFile, s.unpackedSize);
    if (!whole) return whole.error();
    s.archiveSha256 = *whole;
  }
  auto patches = writePatches(options, *zipFile, s);
  if (!patches) return patches.error();

  auto jsonFile = dz::fs::createTemp(options.output, ".pack-json-");
  if (!jsonFile) return jsonFile.error();
  dz::fs::RemoveOnExit jsonTemp{jsonFile->path()};
  const std::string manifest = manifestText(s);
  if (auto r = jsonFile->writeAll(manifest); !r) return r.error();

  // A detached signature over the exact bytes of latest.json.
  std::optional<dz::fs::File> sigFile;
  dz::fs::RemoveOnExit sigTemp;
  if (!options.signingKey.empty()) {
    auto sig = dz::crypto::signEd25519(key.text, manifest);
    if (!sig) return sig.error();
    auto made = dz::fs::createTemp(options.output, ".pack-sig-");
    if (!made) return made.error();
    sigFile.emplace(std::move(*made));
    sigTemp = dz::fs::RemoveOnExit(sigFile->path());
    if (auto r = sigFile->writeAll(*sig); !r) return r.error();
    s.signature = dz::path::join({options.output, "latest.json.sig"});
  }

  // The package first, the manifest last: a manifest never names a package that is not there.
  // The signature goes just before its manifest; an application that reads the new signature
  // with the old manifest in between refuses that check and finds both new at the next one.
  if (auto r = publish(*xzFile, xzTemp, s.package); !r) return r.error();
  if (indexFile) {
    if (auto r = publish(*indexFile, indexTemp, s.index); !r) return r.error();
  }
  for (std::size_t i = 0; i < patches->size(); ++i) {
    TempFile& p = (*patches)[i];
    if (auto r = publish(p.file, p.remove, dz::path::join({options.output, docupdate::patchFileName(s.version, s.patches[i].from)}));
        !r) {
      return r.error();
    }
  }
  if (sigFile) {
    if (auto r = publish(*sigFile, sigTemp, s.signature); !r) return r.error();
  } else if (auto r = removeStaleSignature(options, s); !r) {
    return r.error();
  }
  if (auto r = publish(*jsonFile, jsonTemp, s.manifest); !r) return r.error();
  if (auto r = dz::fs::syncDir(options.output); !r) return r.error();
  return s;
}

}  // namespace pack
