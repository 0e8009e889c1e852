// The content store: which archive is served, and the serving branch of the reader.
#include "internal/docupdate/update.hpp"

#include "internal/platform/base/hex.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/path/path.hpp"
#include "internal/platform/text/text.hpp"

#include <algorithm>

namespace docupdate {

const std::regex versionPattern("^[0-9]{14}$");

bool isContentVersion(std::string_view v) {
  // Equivalent to versionPattern, without a regex on the request path.
  return v.size() == 14 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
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
  if (archive->size() > static_cast<std::size_t>(maxEntries)) return dz::failure("资源包的条目过多");
  for (const dz::zip::Entry& e : archive->entries()) {
    if (!entryProblem(e.name, e.method, e.mode, e.uncompressedSize).empty()) return dz::failure("资源条目格式无效");
  }
  for (const std::string& name : required) {
    auto f = archive->openFile(name);
    if (!f || !f->stat().isRegular() || f->stat().size == 0) return dz::failure("缺少文档资源 " + name);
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
  if (auto lock = dz::fs::openRead(dz::path::join({dir, holdFileName}))) {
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

void clearLeftovers(const std::string& root, std::string_view keepPartial) {
  auto entries = dz::fs::readDir(root);
  if (!entries) return;
  const auto now = std::chrono::system_clock::now();
  for (const dz::fs::FileInfo& e : *entries) {
    if (isWorkDir(e) || (!partialVersion(e).empty() && e.name != keepPartial)) {
      removeUnheld(dz::path::join({root, e.name}), now);
    }
  }
}

reader::reader(std::string rootDir, std::string baseURL, Factory factory, std::string version,
               dz::http::Handler active, dz::httpclient::ClientConfig clientConfig, std::vector<std::string> publicKeys,
               std::vector<std::string> requiredFiles)
    : root(std::move(rootDir)),
      base(std::move(baseURL)),
      keys(std::move(publicKeys)),
      required(std::move(requiredFiles)),
      client(std::move(clientConfig)),
      serve(std::move(factory)),
      site_(std::make_shared<const Site>(Site{std::move(version), std::move(active), nullptr})) {}

std::shared_ptr<const Site> reader::current() const {
  std::shared_lock lock(mu);
  return site_;
}

std::string reader::version() const { return current()->version; }

void reader::loadNewest() {
  auto entries = dz::fs::readDir(root);
  if (!entries) return;
  // The scan runs alone (under op, or before serving starts), so the served version can be read
  // without the lock; requests only ever see a complete Site, swapped in under the write lock.
  std::shared_ptr<const Site> served = current();
  std::string version = served->version;
  const auto now = std::chrono::system_clock::now();
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    const dz::fs::FileInfo& e = *it;
    const std::string full = dz::path::join({root, e.name});
    // Names that begin with "." sort before every archive, so `version` is final when they come.
    if (isWorkDir(e)) {
      removeUnheld(full, now);
      continue;
    }
    if (std::string_view v = partialVersion(e); !v.empty()) {
      // A partial download of what is served, or of something older, will never be installed.
      if (v <= version) removeUnheld(full, now);
      continue;
    }
    constexpr std::string_view suffix = ".zip";
    if (e.isDir() || e.name.size() <= suffix.size() || e.name.compare(e.name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string v = e.name.substr(0, e.name.size() - suffix.size());
    if (!isContentVersion(v)) continue;
    if (v < version) {
      (void)dz::fs::remove(full);
    } else if (v > version) {
      auto archive = openSite(full, required);
      if (!archive) {
        dz::log::line("忽略无法读取的文档资源 " + v + ": " + archive.error().message());
        continue;
      }
      auto next = std::make_shared<const Site>(Site{v, serve(*archive), *archive});
      {
        std::unique_lock lock(mu);
        site_ = next;
      }
      // The previous archive closes when the last request still using it ends.
      served = std::move(next);
      version = v;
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
                       const std::string& dataFolder, std::vector<std::string> required) {
  if (!std::regex_match(version, versionPattern)) return handler;
  auto cache = dz::fs::userCacheDir();
  if (!cache) {
    dz::log::line(cache.error().message());
    return handler;
  }
  auto r = std::make_shared<reader>(dz::path::join({*cache, dataFolder, "content-v1"}), updateBaseURL(),
                                    std::move(serve), version, std::move(handler), dz::httpclient::ClientConfig{},
                                    updateKeys(), std::move(required));
  r->loadNewest();
  return [r](dz::http::ResponseWriter& w, dz::http::Request& req) { r->ServeHTTP(w, req); };
}

}  // namespace docupdate
