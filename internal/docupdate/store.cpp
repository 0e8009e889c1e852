// The content store: which archive is served, and the serving branch of the reader.
#include "internal/docupdate/update.hpp"

#include "internal/docupdate/patch.hpp"

#include "internal/platform/base/hex.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/path/path.hpp"
#include "internal/platform/text/text.hpp"

#include <fcntl.h>

#include <algorithm>
#include <iterator>
#include <cstdio>

namespace docupdate {

const std::regex versionPattern("^[0-9]{14}$");

namespace {

int digitsAt(std::string_view v, std::size_t at, std::size_t n) {
  int out = 0;
  for (std::size_t i = at; i < at + n; ++i) out = out * 10 + (v[i] - '0');
  return out;
}

}  // namespace

std::string dateTimeProblem(std::string_view v) {
  // versionPattern, without a regex on the request path.
  if (v.size() != 14 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "not 14 decimal digits";
  }
  const int year = digitsAt(v, 0, 4), month = digitsAt(v, 4, 2), day = digitsAt(v, 6, 2);
  if (month < 1 || month > 12) return "month " + std::to_string(month);
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int days = lengths[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days) return "day " + std::to_string(day) + " of month " + std::to_string(month);
  if (digitsAt(v, 8, 2) > 23) return "hour " + std::to_string(digitsAt(v, 8, 2));
  if (digitsAt(v, 10, 2) > 59) return "minute " + std::to_string(digitsAt(v, 10, 2));
  if (digitsAt(v, 12, 2) > 59) return "second " + std::to_string(digitsAt(v, 12, 2));
  return {};
}

bool isContentVersion(std::string_view v) { return dateTimeProblem(v).empty(); }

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

std::optional<stamp> parseStamp(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > 18) return std::nullopt;
  stamp out;
  for (char c : text.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    out.epoch = out.epoch * 10 + (c - '0');
  }
  out.version = std::string(text.substr(colon + 1));
  if (!isContentVersion(out.version)) return std::nullopt;
  return out;
}

std::string updateBaseURL() { return DAZUVURAR_UPDATE_BASE_URL; }

std::string_view entryProblem(std::string_view name, std::uint16_t method, mode_t mode, std::uint64_t size) {
  if (method != dz::zip::methodStore) return "compressed (only stored entries are served)";
  if (!dz::zip::validName(name)) return "not a valid relative path";
  if (!dz::text::validUtf8(name)) return "not valid UTF-8";
  if (!dz::zip::isRegular(mode)) return "not a regular file";
  if (size > maxEntrySize) return "larger than 128 MiB";
  return {};
}

dz::Result<Archive> openSite(const std::string& path, const std::vector<std::string>& required) {
  auto opened = dz::zip::Archive::open(path);
  if (!opened) return opened.error();
  const Archive& archive = *opened;
  if (archive->size() > static_cast<std::size_t>(maxEntries)) return dz::invalidData("资源包的条目过多");
  for (const dz::zip::Entry& e : archive->entries()) {
    if (!entryProblem(e.name, e.method, e.mode, e.uncompressedSize).empty()) return dz::invalidData("资源条目格式无效");
  }
  for (const std::string& name : required) {
    auto f = archive->openFile(name);
    if (!f || !f->stat().isRegular() || f->stat().size == 0) return dz::invalidData("缺少文档资源 " + name);
  }
  return archive;
}

namespace {

constexpr std::string_view workDirPrefix = ".update-";
constexpr std::string_view partialPrefix = ".partial-";

bool isWorkDir(const dz::fs::FileInfo& e) {
  return e.isDir() && e.name.size() >= workDirPrefix.size() && e.name.starts_with(workDirPrefix);
}

// The version of a partial download's directory (".partial-<version>-<64 hex digits>"), or ""
// for any other entry.
std::string_view partialVersion(const dz::fs::FileInfo& e) {
  std::string_view n = e.name;
  constexpr std::size_t digestLength = 64;
  if (!e.isDir() || !n.starts_with(partialPrefix) || n.size() != partialPrefix.size() + 14 + 1 + digestLength) return {};
  std::string_view version = n.substr(partialPrefix.size(), 14);
  std::string_view digest = n.substr(partialPrefix.size() + 15);
  if (!isContentVersion(version) || n[partialPrefix.size() + 14] != '-') return {};
  if (!std::all_of(digest.begin(), digest.end(), [](char c) { return dz::hexDigit(c) >= 0; })) return {};
  return version;
}

// Removes a work directory or partial download unless a live install holds it: at once when its
// lock proves that none does (the lock is kept until the directory is gone), otherwise (no lock
// file, as from an older build or a process that died while making it) once it is more than 24
// hours old.
void removeUnheld(const std::string& dir, std::chrono::system_clock::time_point now) {
  if (auto lock = dz::fs::openRegular(dz::path::join({dir, holdFileName}), O_RDONLY)) {
    auto taken = lock->tryLock(dz::fs::LockMode::exclusive);
    if (taken && *taken) {
      (void)dz::fs::removeAll(dir);
      return;
    }
    if (taken) return;  // a live install holds it
  }
  auto info = dz::fs::lstat(dir);
  if (info && now - info->modTime > std::chrono::hours(24)) (void)dz::fs::removeAll(dir);
}

}  // namespace

dz::Result<std::unique_ptr<WorkDir>> makeWorkDir(const std::string& root) {
  auto made = dz::fs::makeTempDir(root, workDirPrefix);
  if (!made) return made.error();
  auto work = std::make_unique<WorkDir>(std::move(*made));
  // Until the lock has its name the directory counts as one that cannot be proved abandoned.
  auto lock = dz::fs::createLocked(dz::path::join({work->path(), holdFileName}));
  if (!lock) return lock.error();
  work->lock = std::move(*lock);
  return work;
}

std::string partialName(const release& rel) {
  return std::string(partialPrefix) + rel.Version + "-" + rel.SHA256;
}

std::string partialName(const release& rel, const patchOffer& patch) {
  return std::string(partialPrefix) + rel.Version + "-" + patch.sha256;
}

std::string partialName(const release& rel, const incrementalOffer& offer) {
  return std::string(partialPrefix) + rel.Version + "-" + offer.indexSha256;
}

std::vector<std::string> partialNames(const release& rel) {
  std::vector<std::string> names{partialName(rel)};
  for (const patchOffer& p : rel.patches) names.push_back(partialName(rel, p));
  if (!rel.incremental.index.empty()) names.push_back(partialName(rel, rel.incremental));
  return names;
}

void clearLeftovers(const std::string& root, const std::vector<std::string>& keepPartials) {
  auto entries = dz::fs::readDir(root);
  if (!entries) return;
  const auto now = std::chrono::system_clock::now();
  for (const dz::fs::FileInfo& e : *entries) {
    const bool kept = std::find(keepPartials.begin(), keepPartials.end(), e.name) != keepPartials.end();
    if (isWorkDir(e) || (!partialVersion(e).empty() && !kept)) {
      removeUnheld(dz::path::join({root, e.name}), now);
    }
  }
}

dz::Result<std::optional<stamp>> readInstalled(const std::string& path) {
  auto text = dz::fs::readFile(path);
  if (!text) {
    if (text.error().kind() == dz::ErrorKind::notExist) return std::optional<stamp>();
    return text.error();
  }
  std::string_view line = *text;
  if (line.ends_with('\n')) line.remove_suffix(1);
  auto parsed = parseStamp(line);
  if (!parsed) return dz::failure(path + ": not an installed release: " + dz::text::quote(line));
  return parsed;
}

dz::Result<void> rememberInstalled(const std::string& path, const stamp& s) {
  const std::string dir = dz::path::dir(path);
  if (auto made = dz::fs::mkdirAll(dir, 0700); !made) return made.error();
  // One process at a time reads, compares and replaces the record; the one that holds the lock
  // also removes the temporary files of a write that died.
  auto lock = dz::fs::openOrCreate(dz::path::join({dir, "." + std::string(dz::path::base(path)) + ".lock"}), 0600);
  if (!lock) return lock.error();
  if (auto held = lock->lock(dz::fs::LockMode::exclusive); !held) return held.error();
  const std::string tempPrefix = "." + std::string(dz::path::base(path)) + "-";
  if (auto entries = dz::fs::readDir(dir)) {
    for (const dz::fs::FileInfo& e : *entries) {
      if (e.isRegular() && e.name.starts_with(tempPrefix)) (void)dz::fs::remove(dz::path::join({dir, e.name}));
    }
  }
  // A record that cannot be read is replaced: what this user has installed is at least `s`.
  auto have = readInstalled(path);
  if (have && *have && **have >= s) return {};
  return dz::fs::writeFileAtomic(path, s.text() + "\n");
}

reader::reader(std::string rootDir, std::string baseURL, Factory factory, std::string version,
               dz::http::Handler active, dz::httpclient::ClientConfig clientConfig, std::vector<std::string> publicKeys,
               std::vector<std::string> requiredFiles, std::string installedFile, std::string builtinDir)
    : root(std::move(rootDir)),
      base(std::move(baseURL)),
      keys(std::move(publicKeys)),
      required(std::move(requiredFiles)),
      installed(std::move(installedFile)),
      fetch_(base, std::move(clientConfig)),
      serve(std::move(factory)),
      builtinDir_(std::move(builtinDir)),
      builtinSha256_(builtinDir_.empty() ? std::string() : builtinArchiveDigest(builtinDir_ + ".index.json")),
      sites_(std::make_shared<const Site>(Site{std::move(version), std::move(active), nullptr})) {}

std::shared_ptr<const Site> reader::current() const {
  return sites_.current();
}

std::string reader::version() const { return current()->version; }

stamp reader::served() const {
  auto site = current();
  return {site->epoch, site->version};
}

std::optional<stamp> reader::remembered() const {
  if (installed.empty()) return std::nullopt;
  auto record = readInstalled(installed);
  if (!record) {
    dz::log::line("忽略无法读取的安装记录: " + record.error().message());
    return std::nullopt;
  }
  return *record;
}

void reader::loadNewest() {
  auto entries = dz::fs::readDir(root);
  if (!entries) return;
  // The scan runs alone (under op, or before serving starts), so the served release can be read
  // without the lock; requests only ever see a complete Site, swapped in under the write lock.
  stamp now = served();
  // An archive is named by its version alone: the one the record names has the record's epoch,
  // every other one epoch 0 (the record holds the highest release installed, so an archive of a
  // higher epoch stands below it anyway). Nothing below the record is served again, so such an
  // archive goes like one below the served release.
  const std::optional<stamp> record = remembered();
  std::vector<std::pair<stamp, std::string>> archives;  // with their paths
  bool activated = false;
  constexpr std::string_view suffix = ".zip";
  for (const dz::fs::FileInfo& e : *entries) {
    if (e.isDir() || e.name.size() <= suffix.size() || !e.name.ends_with(suffix)) continue;
    std::string v = e.name.substr(0, e.name.size() - suffix.size());
    if (!isContentVersion(v)) continue;
    const std::int64_t epoch = record && record->version == v ? record->epoch : 0;
    archives.emplace_back(stamp{epoch, std::move(v)}, dz::path::join({root, e.name}));
  }
  std::sort(archives.begin(), archives.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [s, path] : archives) {
    if (s < now || (record && s < *record)) {
      (void)dz::fs::remove(path);
    } else if (s > now) {
      auto archive = openSite(path, required);
      if (!archive) {
        dz::log::line("忽略无法读取的文档资源 " + s.version + ": " + archive.error().message());
        continue;
      }
      auto next = std::make_shared<const Site>(Site{s.version, serve(*archive), *archive, s.epoch});
      sites_.replace(std::move(next));
      now = s;
      activated = true;
    }
  }
  // An archive that an older build installed, or one placed while the record could not be
  // written, is remembered once it is served.
  if (activated && !installed.empty() && (!record || *record < now)) {
    if (auto kept = rememberInstalled(installed, now); !kept) {
      dz::log::line("无法记录已安装的文档版本: " + kept.error().message());
    }
  }
  const auto clock = std::chrono::system_clock::now();
  for (const dz::fs::FileInfo& e : *entries) {
    const std::string full = dz::path::join({root, e.name});
    if (isWorkDir(e)) {
      removeUnheld(full, clock);
    } else if (std::string_view v = partialVersion(e); !v.empty() && v <= now.version) {
      // A partial download of what is served, or of something older, will never be installed.
      removeUnheld(full, clock);
    }
  }
}

void reader::ServeHTTP(dz::http::ResponseWriter& w, dz::http::Request& r) {
  if (r.path.rfind(controlPrefix, 0) == 0) {
    serveControl(w, r);
    return;
  }
  std::shared_ptr<const Site> site = current();
  std::string etag;
  etag.reserve(site->version.size() + 7);
  etag.append("\"docs-").append(site->version).push_back('"');
  w.header().set("ETag", etag);
  site->active(w, r);
}

dz::http::Handler Wrap(const std::string& version, dz::http::Handler handler, Factory serve,
                       const std::string& dataFolder, std::vector<std::string> required, const std::string& builtinDir) {
  if (!std::regex_match(version, versionPattern)) return handler;
  auto cache = dz::fs::userCacheDir();
  if (!cache) {
    dz::log::line(cache.error().message());
    return handler;
  }
  // What this user has installed is remembered in the product's folder beside the language
  // file, outside the cache.
  auto config = dz::fs::userConfigDir();
  if (!config) {
    dz::log::line(config.error().message());
    return handler;
  }
  auto r = std::make_shared<reader>(dz::path::join({*cache, dataFolder, "content-v1"}), updateBaseURL(),
                                    std::move(serve), version, std::move(handler), dz::httpclient::ClientConfig{},
                                    updateKeys(), std::move(required),
                                    dz::path::join({*config, dataFolder, std::string(installedFileName)}), builtinDir);
  r->loadNewest();
  return [r](dz::http::ResponseWriter& w, dz::http::Request& req) { r->ServeHTTP(w, req); };
}

}  // namespace docupdate
