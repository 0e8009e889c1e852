// Helpers for the update layer's tests: temporary folders, content archives written by Python's
// zipfile, xz packages, a captured log and a reader over a temporary cache.
#pragma once

#include "internal/docupdate/update.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/fs/fs.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/temp_dir.hpp"
#include "internal/platform/json/json.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/mime/mime.hpp"
#include "internal/platform/xz/xz.hpp"
#include "tests/support/update_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace docupdate::testing {

namespace fsys = std::filesystem;

inline constexpr const char* buildVersion = "20261118225453";

// A fresh folder under the temporary directory, removed with everything in it at the end of scope.
class TempDir {
 public:
  const fsys::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  dztest::TempDir dir_{"dz-update-"};
  fsys::path path_ = dir_.path();
};

inline void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in a folder, sorted.
inline std::vector<std::string> listDir(const fsys::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline bool hasWorkDir(const fsys::path& dir) {
  for (const std::string& n : listDir(dir)) {
    if (n.rfind(".update-", 0) == 0) return true;
  }
  return false;
}

// One entry of an archive to write; see testdata/make_zip.py.
struct ZipEntry {
  std::string name = {};
  std::string data = {};
  std::string file = {};                   // stored bytes from this file instead of data
  std::optional<std::uint64_t> zeros = {};  // that many zero bytes instead of data (sparse on disk)
  bool deflate = false;
  unsigned mode = 0100644;
};

struct ZipLayout {
  std::string path;
  std::vector<ZipEntry> entries;
  int fill = 0;  // empty files "fill/<i>" after the entries
};

// The four files every content archive needs, each naming `tag` so that a reply tells which
// archive served it.
inline std::vector<ZipEntry> siteEntries(const std::string& tag) {
  return {
      {.name = "index.html", .data = "<p>home " + tag},
      {.name = "docs/handbook/index.html", .data = "<p>handbook " + tag},
      {.name = "search-index.json", .data = "{\"site\":\"" + tag + "\"}"},
      {.name = "updates/index.html", .data = "<p>updates " + tag},
  };
}

// Bytes that do not compress, so that a package stays about as large as its archive.
inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The site files plus "assets/noise.bin" holding `noise` (kept in `dir` for the Python script).
inline std::vector<ZipEntry> siteWithNoise(const TempDir& dir, const std::string& tag, const std::string& noise) {
  const std::string file = dir / (tag + "-noise.bin");
  writeFile(file, noise);
  std::vector<ZipEntry> entries = siteEntries(tag);
  entries.push_back({.name = "assets/noise.bin", .file = file});
  return entries;
}

// Writes the archives with one run of the Python script.
inline void makeZips(const std::vector<ZipLayout>& layouts, const fsys::path& scratch) {
  std::string json = "[";
  for (const ZipLayout& s : layouts) {
    if (json.size() > 1) json += ",";
    json += "{\"path\":" + dz::json::quoteString(s.path) + ",\"fill\":" + std::to_string(s.fill) + ",\"entries\":[";
    bool first = true;
    for (const ZipEntry& e : s.entries) {
      json += first ? "{" : ",{";
      first = false;
      json += "\"name\":" + dz::json::quoteString(e.name) + ",\"mode\":" + std::to_string(e.mode);
      if (e.deflate) json += ",\"deflate\":true";
      if (e.zeros) {
        json += ",\"zeros\":" + std::to_string(*e.zeros);
      } else if (!e.file.empty()) {
        json += ",\"file\":" + dz::json::quoteString(e.file);
      } else {
        json += ",\"data\":" + dz::json::quoteString(e.data);
      }
      json += "}";
    }
    json += "]}";
  }
  json += "]";
  static std::atomic<int> counter{0};
  const std::string layoutFile = (scratch / ("zips-" + std::to_string(counter++) + ".json")).string();
  writeFile(layoutFile, json);
  const std::string script = std::string(DZ_DOCUPDATE_TESTDATA) + "/make_zip.py";
  std::string cmd = "python3 '" + script + "' '" + layoutFile + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_zip.py failed: " + cmd);
  fsys::remove(layoutFile);
}

inline std::string makeSiteZip(const fsys::path& dir, const std::string& name, const std::string& tag) {
  std::string path = (dir / name).string();
  makeZips({{path, siteEntries(tag)}}, dir);
  return path;
}

// xz-compresses the file `from` into `to`.
inline void xzFile(const std::string& from, const std::string& to) {
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + to);
  auto enc = dz::xz::Encoder::open(fd, {.preset = 1, .threads = 1});
  if (!enc) throw std::runtime_error(enc.error().message());
  if (!enc->write(readFile(from)) || !enc->finish()) throw std::runtime_error("xz failed for " + from);
  ::close(fd);
}

// Sets an entry's modification time to `age` before now.
inline void setAge(const std::string& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed for " + path);
  }
}

// Sends the process-wide log to a file for one scope; lines() gives the messages without their
// date and time.
class LogCapture {
 public:
  LogCapture() {
    char name[] = "/tmp/dz-update-log-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    previous_ = dz::log::setOutput(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    dz::log::setOutput(previous_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(path_));
    std::string line;
    // "2026/11/18 22:54:53 " is 20 bytes.
    while (std::getline(in, line)) out.push_back(line.size() >= 20 ? line.substr(20) : line);
    return out;
  }

 private:
  int fd_ = -1;
  int previous_ = -1;
  std::string path_;
};

// The built-in site of the tests: it names itself and the path it was asked for.
inline dz::http::Handler builtinSite() {
  return [](dz::http::ResponseWriter& w, dz::http::Request& r) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    (void)w.write("builtin " + r.path);
  };
}

inline Factory archiveSite() {
  auto types = std::make_shared<const dz::mime::TypeTable>();
  return [types](docsite::View view) { return docsite::Handler(std::move(view), "index.html", types); };
}

// A request built without a server, from the loopback peer.
inline dz::http::Request makeRequest(const std::string& method, const std::string& path) {
  dz::http::Request r;
  r.method = method;
  r.target = path;
  r.path = path;
  r.host = "127.0.0.1:46173";
  r.remoteAddr = "127.0.0.1:50000";
  return r;
}

inline dz::http::Recorder serve(const dz::http::Handler& h, const std::string& path) {
  dz::http::Recorder w;
  dz::http::Request r = makeRequest("GET", path);
  h(w, r);
  return w;
}

inline dz::http::Recorder serve(reader& rd, const std::string& path) {
  dz::http::Recorder w;
  dz::http::Request r = makeRequest("GET", path);
  rd.ServeHTTP(w, r);
  return w;
}

// A release that fits the package file at `path`.
inline release releaseFor(const std::string& version, const std::string& package, std::int64_t unpacked) {
  std::string bytes = readFile(package);
  return release{1, version, static_cast<std::int64_t>(bytes.size()), unpacked, dz::crypto::sha256Hex(bytes)};
}

// The stand-in update server, started once per test process over its own folder of files. Readers
// made after the first call trust its certificate and talk to it without a proxy.
struct StandIn {
  StandIn() {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "SSL_CERT_DIR"}) {
      ::unsetenv(v);
    }
    ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
  }
  // A reader over `root` whose update base URL is the stand-in's.
  // `installed`: the file of its record of the highest release installed; empty for none.
  // `keys`: the public keys manifests must be signed by.
  std::unique_ptr<reader> makeReader(const std::string& root, dz::http::Handler builtin = builtinSite(),
                                     dz::httpclient::ClientConfig config = {}, const std::string& installed = {},
                                     std::vector<std::string> keys = {}) {
    return std::make_unique<reader>(root, server.baseUrl(), archiveSite(), buildVersion, std::move(builtin), config,
                                    std::move(keys), requiredSiteFiles, installed);
  }
  void put(const std::string& name, std::string_view data) { writeFile(files / name, data); }
  void reset() {
    server.clearFaults();
    server.clearRequests();
    for (const std::string& n : listDir(files.path())) fsys::remove_all(files.path() / n);
  }
  // The paths of the requests served so far, in order.
  std::vector<std::string> requestedPaths() {
    std::vector<std::string> paths;
    std::string log = server.requests();
    const std::string key = "\"path\": \"";
    for (std::size_t p = log.find(key); p != std::string::npos; p = log.find(key, p + 1)) {
      std::size_t start = p + key.size();
      paths.push_back(log.substr(start, log.find('"', start) - start));
    }
    return paths;
  }

  // The header fields of the last request served, as "Name: value" (from the stand-in's JSON log,
  // whose strings escape only quotes and backslashes here).
  std::vector<std::string> lastRequestHeaders() {
    const std::string log = server.requests();
    std::vector<std::string> fields;
    std::size_t p = log.rfind("\"headers\": [");
    if (p == std::string::npos) return fields;
    p += 12;
    auto next = [&](std::string& out) {  // the next JSON string from p on
      out.clear();
      p = log.find('"', p);
      if (p == std::string::npos) return false;
      for (++p; p < log.size() && log[p] != '"'; ++p) {
        if (log[p] == '\\') ++p;
        out.push_back(log[p]);
      }
      ++p;
      return true;
    };
    std::string name, value;
    while (p < log.size() && log[p] != ']') {
      p = log.find('[', p);
      if (p == std::string::npos || !next(name) || !next(value)) break;
      fields.push_back(name + ": " + value);
      p = log.find(']', p) + 1;
    }
    return fields;
  }

  TempDir files;
  dztest::UpdateServer server{files.str()};
};

inline StandIn& standIn() {
  static StandIn s;
  return s;
}

}  // namespace docupdate::testing
