// Content updates: newer builds of the documentation site kept as content archives in the per-user
// cache directory, the release manifest of the update server, package download and install, and
// the loopback-only control endpoint through which the site asks for them.
#pragma once

#include "internal/docsite/handler.hpp"
#include "internal/docupdate/failure.hpp"
#include "internal/docupdate/fetch.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/httpclient/client.hpp"
#include "internal/platform/zip/zip.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace docupdate {

// A content version: 14 decimal digits, a build timestamp; ordered byte-wise.
extern const std::regex versionPattern;
// Whether `v` is a content version that names a real UTC date and time, YYYYMMDDHHMMSS: month 1
// to 12, a day that month has (29 February in leap years only), hour 0 to 23, minute and second 0
// to 59. Offered releases and cached archives must carry one.
bool isContentVersion(std::string_view v);
// Why `v` is not such a version ("" when it is), for the publisher: "month 13", "day 30 of month 2".
std::string dateTimeProblem(std::string_view v);
// The content version of a moment: its UTC date and time.
std::string versionAt(std::chrono::system_clock::time_point t);

// Where a release stands among releases: ordered by epoch, then by version. A publisher raises
// the epoch to ship a release that readers install although its version is lower, the way out of
// a release whose version was a mistake (one far in the future, say).
struct stamp {
  std::int64_t epoch = 0;
  std::string version;
  auto operator<=>(const stamp&) const = default;
  // "EPOCH:VERSION", the form of the remembered record.
  std::string text() const { return std::to_string(epoch) + ":" + version; }
};
// Parses stamp::text(); none for any other text.
std::optional<stamp> parseStamp(std::string_view text);

// Failures of a check that a caller tells apart by their text (each message begins with it and
// goes on after ": "): the manifest's expiry has passed, so the update server (or a mirror of it)
// no longer publishes; the offered release stands below one this user has installed before, which
// only a replay of an old signed manifest (or a publisher's step back) offers.
inline constexpr std::string_view manifestExpiredText = "更新清单已过期";
inline constexpr std::string_view olderThanInstalledText = "更新清单的版本低于已安装过的版本";

// The highest release installed for this user, kept outside the cache (so clearing the cache
// forgets nothing) in one small file. Read: none when the file is missing; an unreadable or
// malformed file is an error. Remember: replaces the file atomically, only when `s` stands above
// what it holds, under a lock against another process doing the same.
dz::Result<std::optional<stamp>> readInstalled(const std::string& path);
dz::Result<void> rememberInstalled(const std::string& path, const stamp& s);
// The record's file name, in the same folder as the language file.
inline constexpr std::string_view installedFileName = "installed-release";

inline constexpr std::string_view controlPrefix = "/__tavrin_docs_update/";
inline constexpr std::int64_t maxEntries = 100000;
inline constexpr std::uint64_t maxEntrySize = 134217728;           // 128 MiB
inline constexpr std::int64_t maxPackageSize = 268435456;          // 256 MiB
inline constexpr std::int64_t maxUnpackedSize = 2147483648;        // 2 GiB
inline constexpr std::size_t maxManifestSize = 8192;
// The files a content build must hold, each a non-empty regular file, unless the product names its
// own list; also the packer's default.
inline const std::vector<std::string> requiredSiteFiles = {"index.html", "docs/handbook/index.html",
                                                           "search-index.json", "updates/index.html"};

using Archive = std::shared_ptr<const dz::zip::Archive>;
using Factory = std::function<dz::http::Handler(docsite::View)>;

// Why a file may not be an entry of a content archive ("" when it may): it must be stored without
// compression, have a valid relative UTF-8 name, be a regular file and hold at most 128 MiB.
// Shared with the publisher's packer, so both apply the same rule.
std::string_view entryProblem(std::string_view name, std::uint16_t method, mode_t mode, std::uint64_t size);

// Opens and validates one content archive, which must hold every file of `required`. On failure
// nothing stays open.
dz::Result<Archive> openSite(const std::string& path, const std::vector<std::string>& required);

// The incremental form of a release (the manifest's "incremental" object, which older applications
// ignore): the per-entry index of the new archive, and the digest of that whole archive. Index is
// empty when the manifest offers none, or offers one this program cannot use.
struct incrementalOffer {
  std::string index;           // file name of the index under the update base URL
  std::int64_t indexSize = 0;  // its byte length
  std::string indexSha256;     // its SHA-256, 64 lower-case hexadecimal digits
  std::string archiveSha256;   // SHA-256 of the content archive (Unpacked bytes), likewise
};

// A patch of a release (an entry of the manifest's "patches" list, which older applications
// ignore): one zstd frame that turns the content archive of version `from`, whose SHA-256 is
// `fromSha256`, into the release's archive. Published as patchFileName(release, from).
struct patchOffer {
  std::string from;
  std::string fromSha256;
  std::string sha256;  // of the patch file, 64 lower-case hexadecimal digits
  std::int64_t size = 0;
};

// The manifest as the program holds it; all zero means no offer is known.
struct release {
  std::int64_t Format = 0;
  std::string Version;
  std::int64_t Size = 0;
  std::int64_t Unpacked = 0;
  std::string SHA256;
  incrementalOffer incremental = {};
  // "epoch": a non-negative integer, 0 when absent; the release orders by it before its version.
  std::int64_t epoch = 0;
  // "expires": a content version (a UTC date and time) after which a check refuses the manifest;
  // empty when it names none.
  std::string expires = {};
  // SHA-256 of the content archive; set, with every usable patch, only when the manifest has both.
  std::string archiveSha256 = {};
  std::vector<patchOffer> patches = {};
};
inline stamp stampOf(const release& rel) { return {rel.epoch, rel.Version}; }

inline std::string patchFileName(std::string_view version, std::string_view from) {
  return std::string(version) + ".from-" + std::string(from) + ".zst";
}

inline constexpr std::int64_t maxIndexSize = 16 << 20;          // compressed
inline constexpr std::uint64_t maxIndexUnpacked = 64 << 20;

// Decodes and validates manifest bytes: "无效的更新清单" for bytes that are not one JSON value
// decoding into the fields, "不支持的资源清单" for a decoded manifest that fails validation.
dz::Result<release> decodeManifest(std::string_view body);

// Update work directories and partial downloads in the cache are held, while an install uses
// them, by an exclusive lock on the file "lock" inside; one whose lock can be taken belongs to no
// live install, in this process or another.
inline constexpr std::string_view holdFileName = "lock";

// The update work directory of one install (".update-<n>" in the cache): held by its lock for
// the install's whole life, and removed with everything in it when the install ends, however it
// ends (the lock, declared first, goes only after the removal).
struct WorkDir {
  dz::fs::File lock;
  const dz::fs::RemoveOnExit dir;
  explicit WorkDir(std::string p) : dir(std::move(p)) {}
  const std::string& path() const { return dir.path(); }
};
// Makes a new work directory in the cache `root` and takes its lock.
dz::Result<std::unique_ptr<WorkDir>> makeWorkDir(const std::string& root);

// Starts an install of `rel` in the cache `root`: clears whatever killed installs left behind and
// the partial downloads of other releases, then makes the install's work directory.
dz::Result<std::unique_ptr<WorkDir>> startInstall(const std::string& root, const release& rel);

// The directory that keeps an interrupted download of `rel` for the next install of the same
// release: ".partial-", the version, "-" and the digest.
std::string partialName(const release& rel);
// The same for a patch of `rel`: ".partial-", the version, "-" and the patch's digest.
std::string partialName(const release& rel, const patchOffer& patch);
// The same for the incremental form of `rel`: ".partial-", the version, "-" and the index's
// digest; it holds the index and the entry files, each a partial download of its own.
std::string partialName(const release& rel, const incrementalOffer& offer);
// The partial downloads that an install of `rel` may resume: its package's, its patches' and its
// incremental form's.
std::vector<std::string> partialNames(const release& rel);

// Removes from the cache every update work directory and every partial download other than the
// one named `keepPartial` that no live install holds; one that cannot be proved abandoned goes
// only once it is more than 24 hours old.
void clearLeftovers(const std::string& root, const std::vector<std::string>& keepPartials);
inline void clearLeftovers(const std::string& root, std::string_view keepPartial) {
  clearLeftovers(root, std::vector<std::string>{std::string(keepPartial)});
}

// What one site request is served from: fixed once made, shared by every request that took it.
struct Site {
  std::string version;
  dz::http::Handler active;
  Archive archive;  // none while the built-in site is served
  std::int64_t epoch = 0;  // of the served release; the built-in site's is 0
};

// The served release as an immutable snapshot: a request takes the whole Site it is served from
// under a brief shared lock, never held while a reply is written; a scan swaps in a new one.
class siteSnapshot {
 public:
  explicit siteSnapshot(std::shared_ptr<const Site> first) : site_(std::move(first)) {}
  std::shared_ptr<const Site> current() const {
    std::shared_lock lock(mu_);
    return site_;
  }
  // The previous Site, and its archive, close when the last request still using it ends.
  void replace(std::shared_ptr<const Site> next) {
    std::unique_lock lock(mu_);
    site_ = std::move(next);
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Site> site_;
};

// The progress lines of a streamed install (control.cpp).
struct installProgress;

class reader {
 public:
  // `keys`: the 32-byte Ed25519 public keys a manifest must be signed by; none checks no signature.
  // `required`: the files every content archive must hold.
  // `installed`: the file that remembers the highest release installed (readInstalled); empty
  // keeps no record, so nothing guards against an older release once the cache is cleared.
  // `builtinDir`: the built-in site's folder, beside which "<folder>.index.json" lets a patch
  // take the built-in site as its reference; empty when there is none.
  reader(std::string root, std::string base, Factory serve, std::string version, dz::http::Handler active,
         dz::httpclient::ClientConfig clientConfig = {}, std::vector<std::string> keys = {},
         std::vector<std::string> required = requiredSiteFiles, std::string installed = {},
         std::string builtinDir = {});

  // The request entry point: control requests under the control prefix, every other request
  // served by the active handler with the ETag of the served version.
  void ServeHTTP(dz::http::ResponseWriter& w, dz::http::Request& r);

  // Scans the cache: clears stale work directories and old archives, activates the newest
  // acceptable archive that is newer than the served version. Never runs twice at once.
  void loadNewest();

  dz::Result<dz::httpclient::Response> get(const dz::Context& ctx, const std::string& name);
  dz::Result<release> check(const dz::Context& ctx);
  dz::Result<void> install(const dz::Context& ctx, const Reporter& report, release rel);
  // Whether the release offers an incremental install and an archive is served to build it from.
  bool incrementalApplies(const release& rel) const;
  // Builds the release's archive from the served archive and the entries it lacks, and puts it in
  // place as install does, after the same checks. Any failure leaves the cache as it was; the
  // caller then installs the full package.
  dz::Result<void> installIncremental(const dz::Context& ctx, const SizedReporter& report, const release& rel);
  // What an incremental install of `rel` downloads (its index and the entry files that what is
  // served lacks), found by fetching its index, which stays for the install; none when it does not
  // apply or its index cannot be had or used, so that an install would take the package.
  std::optional<std::int64_t> incrementalDownload(const dz::Context& ctx, const release& rel);

  // The patch of `rel` that turns what is served into its archive, or none: one from the served
  // version, smaller than the package, whose reference is at hand (the served archive, or the
  // built-in site whose index names the patch's reference).
  const patchOffer* patchFor(const release& rel) const;
  // What an install of `rel` downloads: nothing when it is not newer than what is served, else
  // its patch, when one applies, else its package.
  std::int64_t downloadSize(const release& rel) const;
  // Decodes the release's patch against what is served, then puts the archive in place as install
  // does, after the same checks. Any failure leaves the cache as it was (a partial download of the
  // patch apart).
  dz::Result<void> installPatch(const dz::Context& ctx, const Reporter& report, const release& rel);

  // The served version (for tests and the control endpoint, which holds op).
  std::string version() const;
  // The served release's place in the order of releases.
  stamp served() const;

  const std::string root;
  const std::string base;
  const std::vector<std::string> keys;
  const std::vector<std::string> required;
  const std::string installed;

 private:
  // The verify-and-place step that every install path ends with: checks the finished archive's
  // length against the release and, when `expectedSha256` is given, its digest (`knownSha256`
  // when the path has computed it already, else read from the file); then, unless cancelled,
  // validates the archive and renames it to its version's name in the cache (a valid archive
  // already there also counts).
  dz::Result<void> placeArchive(const dz::Context& ctx, const std::string& contentPath, const release& rel,
                                std::string_view expectedSha256 = {}, std::string_view knownSha256 = {});
  void serveControl(dz::http::ResponseWriter& w, dz::http::Request& r);
  void checkOperation(dz::http::ResponseWriter& w, dz::http::Request& r);
  void installOperation(dz::http::ResponseWriter& w, dz::http::Request& r);
  // Installs `next` by the first path that works: its patch, its entry files, its package.
  dz::Result<void> installNext(const dz::Context& ctx, installProgress& progress);
  void statusOperation(dz::http::ResponseWriter& w);
  // Logs a failed check or install once and keeps its kind for the status operation.
  FailureKind failed(const dz::Error& err);
  std::shared_ptr<const Site> current() const;
  // The remembered record; none when there is no record or it cannot be read (logged).
  std::optional<stamp> remembered() const;

  const fetcher fetch_;
  const Factory serve;
  const std::string builtinDir_;
  const std::string builtinSha256_;  // of the archive the built-in site's index rebuilds; "" for none
  std::mutex op;  // one control operation at a time; only ever try-locked
  release next;   // read and written only with op held
  std::int64_t nextDownload = 0;  // what installing next downloads, as its check found; with op held
  // What the status operation reports without taking op: whether an operation holds it, and the
  // kind of failure of the last check or install that ran (none once one succeeds).
  std::atomic<bool> running{false};
  std::atomic<FailureKind> lastFailure{FailureKind::none};
  siteSnapshot sites_;
};

// Installs the update layer: returns `handler` itself when `version` is not a content version or
// the per-user cache directory cannot be determined (logged), else a reader over the cache folder
// <user cache dir>/<dataFolder>/content-v1, whose archives must hold every file of `required`.
// `dataFolder` is the product's own relative folder ("Tavrin/OfflineDocs"), so that two products
// never share a cache. `builtinDir`, when given, is the built-in site's folder (see reader).
dz::http::Handler Wrap(const std::string& version, dz::http::Handler handler, Factory serve,
                       const std::string& dataFolder, std::vector<std::string> required,
                       const std::string& builtinDir = {});

// The update base URL fixed in this build.
std::string updateBaseURL();
// The public keys fixed in this build (32 bytes each); empty when manifests are not signed.
std::vector<std::string> updateKeys();

}  // namespace docupdate
