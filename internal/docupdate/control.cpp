// The update control endpoint: check and install, guarded to the site's own loopback requests.
#include "internal/docupdate/update.hpp"

#include "internal/platform/base/priority.hpp"
#include "internal/platform/json/json.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/netaddr/netaddr.hpp"

#include <optional>

namespace docupdate {
namespace {

// {"current":…,"download":…,"latest":…[,"newer":…][,"phase":"done"],"size":…} and a line feed:
// keys in byte order. "download" is what an install downloads: the patch when one applies, else
// the package. "newer" (the check's) tells whether an install would take the offer: with epochs,
// a lower "latest" than "current" can be newer.
std::string resultObject(const std::string& current, std::int64_t download, const release& next, bool done,
                         std::optional<bool> newer = std::nullopt) {
  std::string out = "{\"current\":";
  dz::json::appendQuoted(out, current);
  out += ",\"download\":" + std::to_string(download) + ",\"latest\":";
  dz::json::appendQuoted(out, next.Version);
  if (newer) out += *newer ? ",\"newer\":true" : ",\"newer\":false";
  if (done) out += ",\"phase\":\"done\"";
  out += ",\"size\":" + std::to_string(next.Size) + "}\n";
  return out;
}

// Ten minutes, and a second more for every 64 KiB of the package.
std::chrono::seconds installBound(const release& rel) {
  return std::chrono::seconds(600 + rel.Size / 65536);
}

// A refusal or failure reply that also names its kind for the page.
void failureReply(dz::http::ResponseWriter& w, FailureKind kind, std::string_view message, int status) {
  w.header().set(std::string(failureHeader), std::string(failureName(kind)));
  dz::http::error(w, message, status);
}

// Marks that a control operation holds op, for the status operation, while it is in scope.
struct Running {
  std::atomic<bool>& flag;
  explicit Running(std::atomic<bool>& f) : flag(f) { flag.store(true); }
  ~Running() { flag.store(false); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

}  // namespace

FailureKind reader::failed(const dz::Error& err) {
  dz::log::line("文档更新失败: " + err.message());
  const FailureKind kind = classifyFailure(err);
  lastFailure.store(kind);
  return kind;
}

void reader::serveControl(dz::http::ResponseWriter& w, dz::http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  auto origin = r.headers.get("Origin");
  if (!dz::netaddr::isLoopbackRequest(r.remoteAddr, r.host) || !origin || *origin != "http://" + r.host) {
    dz::http::error(w, "Forbidden", 403);
    return;
  }
  if (r.headers.value("X-Tavrin-Docs") != "update") {
    dz::http::error(w, "Forbidden", 403);
    return;
  }
  if (r.method != "POST") {
    w.header().set("Allow", "POST");
    dz::http::error(w, "Method not allowed", 405);
    return;
  }
  std::string_view rest = std::string_view(r.path).substr(controlPrefix.size());
  // Read-only, so it answers while another operation runs.
  if (rest == "status") {
    statusOperation(w);
    return;
  }
  std::unique_lock<std::mutex> held(op, std::try_to_lock);
  if (!held.owns_lock()) {
    failureReply(w, FailureKind::busy, "Update in progress", 409);
    return;
  }
  const Running marked(running);
  if (rest == "check") {
    checkOperation(w, r);
  } else if (rest == "install") {
    // The reply may take long: its connection has no write time-out, and a thread of its own.
    (void)w.clearWriteDeadline();
    // On a thread of low priority, so that serving the site comes first while it decompresses,
    // decodes and hashes.
    dz::runAtLowPriority([&] { installOperation(w, r); });
  } else {
    dz::http::error(w, "404 page not found", 404);
  }
}

void reader::checkOperation(dz::http::ResponseWriter& w, dz::http::Request& r) {
  loadNewest();
  next = release{};
  dz::Context ctx = dz::Context::withTimeout(r.context(), std::chrono::seconds(15));
  auto checked = check(ctx);
  if (!checked) {
    failureReply(w, failed(checked.error()), "Update failed", 502);
    return;
  }
  // An offer below a release installed here before would take the reader back, whatever this
  // process serves now (the cache may have been cleared): it is refused, not offered.
  const stamp offered = stampOf(*checked);
  const stamp now = served();
  const std::optional<stamp> record = remembered();
  if (offered > now && record && offered < *record) {
    const dz::Error refused = dz::invalidData(std::string(olderThanInstalledText) + ": " + offered.text() + " < " + record->text());
    failureReply(w, failed(refused), "Update failed", 502);
    return;
  }
  lastFailure.store(FailureKind::none);
  next = *checked;
  // A partial download of any other release will never be resumed.
  clearLeftovers(root, partialNames(next));
  nextDownload = downloadSize(next);
  // Without a patch, an install may take the entry files, whose weight only their index tells.
  if (offered > now && patchFor(next) == nullptr) {
    if (auto entries = incrementalDownload(ctx, next)) nextDownload = *entries;
  }
  w.header().set("Content-Type", "application/json");
  (void)w.write(resultObject(now.version, nextDownload, next, false, offered > now));
}

// The progress lines of a streamed install, and whether the client has gone: a failed progress
// line means it has, and nothing is tried after that.
struct installProgress {
  bool clientGone = false;
  SizedReporter sized;  // empty when the reply is not streamed

  explicit installProgress(dz::http::ResponseWriter* w) {
    if (w == nullptr) return;
    sized = [w, this](std::string_view phase, std::int64_t count, std::int64_t total) -> dz::Result<void> {
      std::string line = "{\"phase\":";
      dz::json::appendQuoted(line, phase);
      line += ",\"received\":" + std::to_string(count) + ",\"total\":" + std::to_string(total) + "}\n";
      auto written = w->write(line);
      auto flushed = written ? w->flush() : dz::Result<void>(written.error());
      if (!flushed) clientGone = true;
      return flushed;
    };
  }
  installProgress(const installProgress&) = delete;
  installProgress& operator=(const installProgress&) = delete;

  // The same lines for a download whose total is `total`; empty when not streamed.
  Reporter to(std::int64_t total) const {
    if (!sized) return {};
    return [this, total](std::string_view phase, std::int64_t count) { return sized(phase, count, total); };
  }
  dz::Result<void> start(std::int64_t total) const { return sized ? sized("downloading", 0, total) : dz::Result<void>(); }
};

dz::Result<void> reader::installNext(const dz::Context& ctx, installProgress& progress) {
  // Patch, then entry files, then the full package: any failure of one path falls back to the
  // next, logged with its reason, unless the request itself has ended.
  dz::Result<void> outcome;
  bool pending = true;
  auto fellBack = [&](const char* to, std::int64_t total) {
    pending = !outcome && !progress.clientGone && !ctx.err();
    if (!pending) return;
    dz::log::line(std::string(to) + outcome.error().message());
    outcome = progress.start(total);
  };
  if (const patchOffer* patch = patchFor(next)) {
    outcome = progress.start(patch->size);
    if (outcome) outcome = installPatch(ctx, progress.to(patch->size), next);
    fellBack(incrementalApplies(next) ? "差分更新未完成，改为下载更新条目: " : "差分更新未完成，改为下载完整资源包: ", next.Size);
  } else {
    // What the check found the install downloads: the entry files' weight, or the package's.
    outcome = progress.start(nextDownload > 0 ? nextDownload : next.Size);
  }
  if (outcome && pending && incrementalApplies(next)) {
    outcome = installIncremental(ctx, progress.sized, next);
    fellBack("增量更新未完成，改为下载完整资源包: ", next.Size);
  }
  if (outcome && pending) outcome = install(ctx, progress.to(next.Size), next);
  return outcome;
}

void reader::installOperation(dz::http::ResponseWriter& w, dz::http::Request& r) {
  if (next.Version.empty() || r.queryValue("version") != next.Version) {
    failureReply(w, FailureKind::checkAgain, "Check again", 409);
    return;
  }
  const bool stream = r.headers.value("Accept") == "application/x-ndjson";
  if (stream) w.header().set("Content-Type", "application/x-ndjson");
  // What this install downloads, for its result.
  const std::int64_t download = stampOf(next) > served() ? nextDownload : 0;
  installProgress progress(stream ? &w : nullptr);

  // The install as a whole, fallbacks included, ends within a bound that grows with the package,
  // so that no server, however slow, keeps the endpoint busy for longer.
  const dz::Context ctx = dz::Context::withTimeout(r.context(), installBound(next));
  const bool fetch = stampOf(next) > served();
  dz::Result<void> outcome = fetch ? installNext(ctx, progress) : dz::Result<void>();
  // The installed release is remembered before the scan, which knows the epoch of an archive
  // only from the record; the record only ever rises.
  if (outcome && fetch && !installed.empty()) {
    if (auto kept = rememberInstalled(installed, stampOf(next)); !kept) outcome = kept.error().wrap("无法记录已安装的文档版本");
  }
  if (outcome) {
    loadNewest();
    if (served() < stampOf(next)) outcome = dz::failure("资源没有激活");
  }
  if (!outcome) {
    // Kept before the error line goes out, so a status request that follows it finds the kind.
    const FailureKind kind = failed(outcome.error());
    if (stream) {
      (void)w.write("{\"phase\":\"error\"}\n");
      (void)w.flush();
    } else {
      failureReply(w, kind, "Update failed", 502);
    }
    return;
  }
  lastFailure.store(FailureKind::none);
  if (stream) {
    (void)w.write(resultObject(version(), download, next, true));
    (void)w.flush();
  } else {
    w.header().set("Content-Type", "application/json");
    (void)w.write(resultObject(version(), download, next, false));
  }
}

// {"busy":…,"current":…,"failure":…} and a line feed: what a page shows before any check, and the
// kind of the failure that a stream's error line leaves out.
void reader::statusOperation(dz::http::ResponseWriter& w) {
  std::string out = "{\"busy\":";
  out += running.load() ? "true" : "false";
  out += ",\"current\":";
  dz::json::appendQuoted(out, version());
  out += ",\"failure\":";
  dz::json::appendQuoted(out, failureName(lastFailure.load()));
  out += "}\n";
  w.header().set("Content-Type", "application/json");
  (void)w.write(out);
}

}  // namespace docupdate
