// The one fetcher of the update layer: every download from the update server (manifest,
// signature, index, entry files, patch, package) goes through it, so all of them share the same
// caps, stall and low-rate rules (the client's), resumption, progress and cancellation.
#pragma once

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/httpclient/client.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace docupdate {

// Progress of an install: a phase ("downloading", "applying") and a byte count.
using Reporter = std::function<dz::Result<void>(std::string_view phase, std::int64_t count)>;

// The same with the total the count runs to, for an install whose total is known only once it runs.
using SizedReporter = std::function<dz::Result<void>(std::string_view phase, std::int64_t count, std::int64_t total)>;

// Counts downloaded bytes and reports at most every 200 ms, and always at the last byte.
struct downloadMeter {
  std::int64_t received = 0;
  std::int64_t total = 0;
  std::chrono::steady_clock::time_point last{};
  Reporter report;
  // The time source; empty means the steady clock (tests set their own).
  std::function<std::chrono::steady_clock::time_point()> clock = {};

  dz::Result<std::size_t> Write(std::string_view p);
};

// Where bytes come from (0 at their end) and where they go.
using ByteSource = std::function<dz::Result<std::size_t>(char* buf, std::size_t n)>;
using ByteSink = std::function<dz::Result<void>(std::string_view piece)>;

// Copies from `source` to `sink` until the source ends, but never more than `limit` + 1 bytes, so
// a longer stream is seen as longer without being read whole; returns the count copied.
dz::Result<std::int64_t> copyCapped(const ByteSource& source, std::int64_t limit, const ByteSink& sink);

// One file to download: its name under the base URL, its size and SHA-256 (empty: the size alone
// is checked, as for an entry file, whose digest is of its decompressed bytes), and the error a
// file of another size or digest fails with.
struct fetchTarget {
  std::string name;
  std::int64_t size = 0;
  std::string sha256;
  // The partial download in the cache that keeps the bytes across installs; empty keeps none.
  std::string partial = {};
  std::int64_t after = 0;  // bytes the install writes once the download is done (the archive)
  // The file in the work directory that takes the bytes when they are not kept.
  std::string local = "download.xz";
  dz::Error mismatch = dz::invalidData("资源包校验失败");
  // A whole download stays in its partial download, for the caller to use later and to drop (the
  // index and the entry files, which an install cut before its end then need not fetch again).
  bool keepWhole = false;
};

// Where a download's bytes go: the target's partial download when this install holds it, kept for
// the next install when the download ends early, or else a file of the work directory.
struct fetchedFile {
  std::string partialDir;  // empty: the bytes are not kept
  dz::fs::File lock;
  dz::fs::File file;
  std::string validator;  // the ETag or Last-Modified that the kept bytes came with; "" for none
  bool drop = false;      // the download ran to its end: the kept bytes go when the install ends
  fetchedFile() = default;
  fetchedFile(const fetchedFile&) = delete;
  fetchedFile& operator=(const fetchedFile&) = delete;
  ~fetchedFile();
};

// Takes the partial download directory `dir` for this install: made when missing, its lock
// taken without waiting. Fails when another install holds it, or when `dir` is not a directory
// (a symbolic link to one included).
dz::Result<dz::fs::File> holdPartial(const std::string& dir);

class fetcher {
 public:
  fetcher(std::string base, dz::httpclient::ClientConfig config);

  // The reply for a file under the base URL; any status but 200 is an error of kind badStatus.
  dz::Result<dz::httpclient::Response> get(const dz::Context& ctx, const std::string& name) const;
  // A small file whole, read to at most `limit` + 1 bytes whatever the server sends or announces.
  dz::Result<std::string> fetchSmall(const dz::Context& ctx, const std::string& name, std::size_t limit) const;
  // Downloads `target` into `into`, opened here in the cache `root` (its partial download) or in
  // the work directory `work`, from where an earlier download of it stopped: download, digest and
  // progress in one pass, never more than one byte past its size; then checks its size and digest
  // and rewinds the file. With a meter, reports "downloading" as bytes come, "stalled" on a stall,
  // and "applying" once the meter reaches its total.
  dz::Result<void> fetch(const dz::Context& ctx, const std::string& root, const std::string& work,
                         const fetchTarget& target, downloadMeter* meter, fetchedFile& into) const;

  const std::string base;

 private:
  dz::httpclient::Client client;
};

}  // namespace docupdate
