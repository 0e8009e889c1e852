// The control endpoint over real sockets: guards, check, install with and without the progress
// stream, and what the site serves afterwards.
#include "internal/docupdate/test_support.hpp"
#include "internal/docupdate/update.hpp"

#include "tests/support/closed_port.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <optional>

namespace docupdate {
namespace {

using namespace docupdate::testing;
using Clock = std::chrono::steady_clock;

// Sorts after buildVersion (20261118225453), so the endpoint takes it as newer.
constexpr const char* newVersion = "20270101000000";

// The headers that make a control request the site's own; a field set to nullopt is left out.
struct Guard {
  // Used only when defaultHost is false; leaving it nullopt then drops the header. The origin
  // works the same way with defaultOrigin.
  std::optional<std::string> host = {};    // default 127.0.0.1:PORT
  std::optional<std::string> origin = {};  // default http://127.0.0.1:PORT
  std::optional<std::string> marker = "update";
  // Copied into the request as it is, so each line must bring its own CR LF.
  std::string extra = {};  // further header lines
  bool defaultHost = true;
  bool defaultOrigin = true;
};

// Builds the raw request text by hand so that a test can send wrong, odd or missing guard headers.
// With the default Guard the request passes the guards when the method is POST.
std::string controlRequest(int port, const std::string& method, const std::string& target, const Guard& g = {}) {
  const std::string self = "127.0.0.1:" + std::to_string(port);
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  std::optional<std::string> host = g.defaultHost ? std::optional(self) : g.host;
  std::optional<std::string> origin = g.defaultOrigin ? std::optional("http://" + self) : g.origin;
  if (host) req += "Host: " + *host + "\r\n";
  if (origin) req += "Origin: " + *origin + "\r\n";
  if (g.marker) req += "X-Tavrin-Docs: " + *g.marker + "\r\n";
  // "Connection: close" makes the server end the connection after its reply, which is how stream()
  // learns that the exchange is over.
  return req + g.extra + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// One body line with its line feed and the time at which the bytes completing it were read.
struct Line {
  std::string text;
  Clock::time_point at;
};

// Complete lines are moved out of body into lines, so after the exchange body holds only a rest
// without a line feed. A status of 0 means that no reply head came.
struct Streamed {
  int status = 0;
  std::string head;
  std::vector<Line> lines;
  std::string body;
  bool closedByServer = false;
  // Matches the name in its exact case. The 4 added bytes are the CR LF before the name and the
  // colon and space after it; head keeps its last CR LF so that the final field is found and ended
  // like the others.
  std::string header(const std::string& name) const {
    std::size_t p = head.find("\r\n" + name + ": ");
    if (p == std::string::npos) return "";
    p += name.size() + 4;
    return head.substr(p, head.find("\r\n", p) - p);
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Line& l : lines) out.push_back(l.text);
    return out;
  }
};

// Sends `request` and reads the reply as it comes, noting when each body line arrives. `onLine`
// may end the exchange early (the client goes away) by returning false.
Streamed stream(int port, const std::string& request, const std::function<bool(const Streamed&)>& onLine = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  Streamed s;
  int fd = dztest::connectLoopback(port);
  if (fd < 0) return s;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // One deadline for the whole exchange, not for each read, so a server that keeps sending small
  // pieces cannot hold the test longer than the time-out.
  const auto deadline = Clock::now() + timeout;
  std::string raw;
  std::size_t pos = 0;  // start of the undecoded rest of raw
  bool chunked = false;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    // Running out of time leaves the loop with closedByServer still false, which tells it apart
    // from an end by the server.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      s.closedByServer = true;
      break;
    }
    raw.append(buf, static_cast<std::size_t>(n));
    // Taken once for each read: lines that arrive together get the same time.
    const auto now = Clock::now();
    if (s.head.empty()) {
      std::size_t end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // Cuts after the last field's CR LF and leaves out the blank line; the body starts at end +
      // 4.
      s.head = raw.substr(0, end + 2);
      // In "HTTP/1.1 200 OK" the status code starts after 9 bytes.
      s.status = std::stoi(s.head.substr(9, 3));
      chunked = s.head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
      pos = end + 4;
    }
    // Decode what is complete.
    for (;;) {
      if (!chunked) {
        s.body += raw.substr(pos);
        pos = raw.size();
        break;
      }
      std::size_t e = raw.find("\r\n", pos);
      if (e == std::string::npos) break;
      // Chunk sizes are hexadecimal: a size line "1a" means 26 bytes.
      std::size_t len = std::stoul(raw.substr(pos, e - pos), nullptr, 16);
      // A chunk counts only when its data and closing CR LF are there. Otherwise pos stays at the
      // size line and the next read tries again. For "5", CR LF, "hello", CR LF at pos 0, e is 1
      // and 1 + 2 + 5 + 2 = 10 bytes are needed.
      if (raw.size() < e + 2 + len + 2) break;
      s.body.append(raw, e + 2, len);
      pos = e + 2 + len + 2;
      // The empty chunk ends the body; the outer loop goes on reading until the server closes.
      if (len == 0) break;
    }
    bool more = true;
    // Chunks and lines need not coincide, so lines are cut from the joined body: one chunk may
    // complete several, and a partial line waits for more data.
    for (std::size_t nl; (nl = s.body.find('\n', 0)) != std::string::npos && more;) {
      s.lines.push_back({s.body.substr(0, nl + 1), now});
      s.body.erase(0, nl + 1);
      // Runs inside the read loop, so nothing is read while the callback works, and lines.size()
      // tells it which line has just come.
      if (onLine) more = onLine(s);
    }
    if (!more) break;
  }
  ::close(fd);
  return s;
}

// Spells out the expected line byte for byte, so a change in key order or spacing on the
// endpoint's side fails the tests.
std::string progress(const char* phase, std::int64_t received, std::int64_t total) {
  return std::string("{\"phase\":\"") + phase + "\",\"received\":" + std::to_string(received) +
         ",\"total\":" + std::to_string(total) + "}\n";
}

// The result object; "download" is what the install fetched or would fetch: without a patch the
// package, and nothing when nothing newer is offered (-1: so).
std::string result(const std::string& current, const std::string& latest, std::int64_t size, bool done = false,
                   std::int64_t download = -1) {
  if (download < 0) download = latest > current ? size : 0;
  return "{\"current\":\"" + current + "\",\"download\":" + std::to_string(download) + ",\"latest\":\"" + latest +
         "\"" + (done ? ",\"phase\":\"done\"" : "") + ",\"size\":" + std::to_string(size) + "}\n";
}
// The result of an install that downloaded the package of `latest`.
std::string installed(const std::string& latest, std::int64_t size, bool done = false) {
  return result(latest, latest, size, done, size);
}

// The reply of a check: the result object with "newer"; without a patch an install of a newer
// release downloads its package.
std::string checked(const std::string& current, const std::string& latest, std::int64_t size, bool newer) {
  return "{\"current\":\"" + current + "\",\"download\":" + std::to_string(newer ? size : 0) + ",\"latest\":\"" +
         latest + "\",\"newer\":" + (newer ? "true" : "false") + ",\"size\":" + std::to_string(size) + "}\n";
}

// The "received" count of a progress line, -1 for another line.
std::int64_t receivedOf(const std::string& line) {
  // The key with its quotes and colon is 11 bytes long; stoll then stops at the comma after the
  // number.
  std::size_t p = line.find("\"received\":");
  return p == std::string::npos ? -1 : std::stoll(line.substr(p + 11));
}

class Control : public ::testing::Test {
 protected:
  // Making and compressing the package is done once, as the tests only read it. The stall test
  // needs it to be larger than 100000 bytes.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    makeZips({{(*dir_) / "new.zip", siteWithNoise(*dir_, "new", randomBytes(300000, 11))}}, dir_->path());
    xzFile((*dir_) / "new.zip", (*dir_) / "new.zip.xz");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    standIn().reset();
    reader_ = standIn().makeReader(cache());
    // The handler keeps a plain pointer to the reader. The reader must outlive the server, so
    // tests that replace reader_ reset the server first.
    server_.emplace([r = reader_.get()](dz::http::ResponseWriter& w, dz::http::Request& q) { r->ServeHTTP(w, q); });
    log_.emplace();
  }
  void TearDown() override {
    // The server goes first, while the reader it points to and the log capture still exist.
    server_.reset();
    log_.reset();
  }

  std::string cache() const { return root_ / "content-v1"; }
  int port() const { return server_->port(); }

  // Publishes the new package with a manifest; `sha` replaces its digest when given.
  release publish(const std::string& sha = "") {
    standIn().put(std::string(newVersion) + ".zip.xz", readFile((*dir_) / "new.zip.xz"));
    // The release has the compressed file's size, which progress lines count against, and the
    // unpacked size separately.
    release rel = releaseFor(newVersion, (*dir_) / "new.zip.xz", static_cast<std::int64_t>(fsys::file_size((*dir_) / "new.zip")));
    // The replacement goes into the manifest as well as the returned release, so the download
    // itself stays intact and only the check of its digest can fail.
    if (!sha.empty()) rel.SHA256 = sha;
    putManifest(rel);
    return rel;
  }
  void putManifest(const release& rel) {
    standIn().put("latest.json", "{\"format\":1,\"version\":\"" + rel.Version + "\",\"size\":" + std::to_string(rel.Size) +
                                     ",\"unpackedSize\":" + std::to_string(rel.Unpacked) + ",\"sha256\":\"" + rel.SHA256 +
                                     "\"}\n");
  }

  dztest::Reply post(const std::string& name, const Guard& g = {}) {
    return dztest::rawRequest(port(), controlRequest(port(), "POST", std::string(controlPrefix) + name, g),
                              std::chrono::seconds(20));
  }
  dztest::Reply check() { return post("check"); }
  std::string installTarget(const std::string& version = newVersion) {
    return std::string(controlPrefix) + "install?version=" + version;
  }
  Guard streaming() { return Guard{.extra = "Accept: application/x-ndjson\r\n"}; }

  // Waits until no control operation runs (a stray name answers 404 again).
  void waitIdle() {
    // Gives up silently after 10 seconds, so a caller that needs the endpoint idle must check the
    // time itself. The 404 is a usable signal because the endpoint takes its lock before it looks
    // at the name.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (post("idle?").status != 404 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  static TempDir* dir_;
  TempDir root_;
  std::unique_ptr<reader> reader_;
  std::optional<dztest::LiveServer> server_;
  std::optional<LogCapture> log_;
};
TempDir* Control::dir_ = nullptr;

// The shape shared by all refusals and failures outside a stream: plain text, not cached and
// without the site's ETag.
void expectPlainError(const dztest::Reply& r, int status, const std::string& body, const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.body, body) << what;
  EXPECT_EQ(r.header("cache-control"), "no-store") << what;
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
  EXPECT_FALSE(r.has("etag")) << what;
}

// The rows pin the order of the guards as well as their results: a GET on an unknown name is 405,
// not 404, and a GET with a foreign Origin is 403, not 405. Rows that end in 404 show that their
// Host and Origin were accepted.
TEST_F(Control, GuardsComeFirst) {
  const std::string p = std::to_string(port());
  struct Row {
    const char* name;
    std::string method;
    std::string path;
    Guard guard;
    int status;
    const char* body;
  } rows[] = {
      {"GET on check", "GET", "check", {}, 405, "Method not allowed\n"},
      {"PUT on install", "PUT", "install", {}, 405, "Method not allowed\n"},
      {"GET on another name", "GET", "other", {}, 405, "Method not allowed\n"},
      {"marker in another case", "POST", "check", {.marker = "Update"}, 403, "Forbidden\n"},
      {"marker of the language endpoint", "POST", "check", {.marker = "language"}, 403, "Forbidden\n"},
      {"no marker", "POST", "check", {.marker = std::nullopt}, 403, "Forbidden\n"},
      {"no Origin", "POST", "check", {.defaultOrigin = false}, 403, "Forbidden\n"},
      {"Origin localhost for Host 127.0.0.1", "POST", "check", {.origin = "http://localhost:" + p, .defaultOrigin = false},
       403, "Forbidden\n"},
      {"Origin over https", "POST", "check", {.origin = "https://127.0.0.1:" + p, .defaultOrigin = false}, 403,
       "Forbidden\n"},
      {"Origin without the port", "POST", "check", {.origin = "http://127.0.0.1", .defaultOrigin = false}, 403,
       "Forbidden\n"},
      {"Origin with a slash", "POST", "check", {.origin = "http://127.0.0.1:" + p + "/", .defaultOrigin = false}, 403,
       "Forbidden\n"},
      {"Host localhost without a port", "POST", "check",
       {.host = "localhost", .origin = "http://localhost", .defaultHost = false, .defaultOrigin = false}, 403,
       "Forbidden\n"},
      {"Host in capitals", "POST", "check",
       {.host = "LOCALHOST:" + p, .origin = "http://LOCALHOST:" + p, .defaultHost = false, .defaultOrigin = false}, 403,
       "Forbidden\n"},
      {"Host of another machine", "POST", "check",
       {.host = "example.com:" + p, .origin = "http://example.com:" + p, .defaultHost = false, .defaultOrigin = false},
       403, "Forbidden\n"},
      {"GET with a foreign Origin", "GET", "check", {.origin = "http://evil.example", .defaultOrigin = false}, 403,
       "Forbidden\n"},
      {"Host localhost with its port", "POST", "other",
       {.host = "localhost:" + p, .origin = "http://localhost:" + p, .defaultHost = false, .defaultOrigin = false}, 404,
       "404 page not found\n"},
      {"Host ::1", "POST", "other",
       {.host = "[::1]:" + p, .origin = "http://[::1]:" + p, .defaultHost = false, .defaultOrigin = false}, 404,
       "404 page not found\n"},
      {"another name", "POST", "other", {}, 404, "404 page not found\n"},
      {"the prefix alone", "POST", "", {}, 404, "404 page not found\n"},
      {"check with a slash", "POST", "check/", {}, 404, "404 page not found\n"},
      {"Check in capitals", "POST", "Check", {}, 404, "404 page not found\n"},
      {"below install", "POST", "install/now", {}, 404, "404 page not found\n"},
      {"install before any check", "POST", "install?version=20270101000000", {}, 409, "Check again\n"},
      {"install without a version before any check", "POST", "install", {}, 409, "Check again\n"},
  };
  for (const Row& row : rows) {
    dztest::Reply r = dztest::rawRequest(port(), controlRequest(port(), row.method, std::string(controlPrefix) + row.path, row.guard));
    expectPlainError(r, row.status, row.body, row.name);
    // Allow belongs to the 405 reply alone; for the other rows an empty value is expected.
    EXPECT_EQ(r.header("allow"), row.status == 405 ? "POST" : "") << row.name;
  }
  // A percent-encoded name is decoded before the prefix is matched.
  expectPlainError(post("%63heck"), 502, "Update failed\n", "encoded check");
  // Nothing was published, so the manifest answers 404. This is the one line logged: refusals by
  // the guards, unknown names and "Check again" leave no trace in the log.
  EXPECT_EQ(log_->lines(), std::vector<std::string>{"文档更新失败: latest.json: HTTP 404"});
}

// Calls the handler directly with a made-up peer address, since a client on the test's own
// loopback socket could not show one from elsewhere. The other guards are satisfied, so 404 for
// the unknown name means that the peer was let through.
TEST(ControlGuard, RefusesAPeerThatIsNotLoopback) {
  TempDir root;
  reader rd(root.str(), "https://127.0.0.1:9/", archiveSite(), buildVersion, builtinSite());
  for (auto [peer, status] : {std::pair{"10.0.0.5:1", 403}, {"192.168.1.2:50000", 403}, {"[::1]:5", 404},
                              {"127.0.0.2:7", 404}, {"no port", 403}}) {
    dz::http::Request r = makeRequest("POST", "/__tavrin_docs_update/other");
    r.remoteAddr = peer;
    r.headers.set("Origin", "http://127.0.0.1:46173");
    r.headers.set("X-Tavrin-Docs", "update");
    dz::http::Recorder w;
    rd.ServeHTTP(w, r);
    EXPECT_EQ(w.status, status) << peer;
    EXPECT_EQ(w.sentHeader().value("Cache-Control"), "no-store") << peer;
  }
}

TEST_F(Control, NothingNewerMeansNothingToDownload) {
  release rel = publish();
  rel.Version = buildVersion;
  rel.Size = 1048576;
  putManifest(rel);
  dztest::Reply c = check();
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body, "{\"current\":\"20261118225453\",\"download\":0,\"latest\":\"20261118225453\",\"newer\":false,\"size\":1048576}\n");
  EXPECT_EQ(c.header("content-type"), "application/json");
  EXPECT_EQ(c.header("cache-control"), "no-store");

  Streamed s = stream(port(), controlRequest(port(), "POST", installTarget(buildVersion), streaming()));
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(s.header("Cache-Control"), "no-store");
  EXPECT_EQ(s.texts(), std::vector<std::string>{result(buildVersion, buildVersion, 1048576, true)});

  dztest::Reply plain = post("install?version=" + std::string(buildVersion));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, result(buildVersion, buildVersion, 1048576));
  EXPECT_EQ(plain.header("content-type"), "application/json");
  EXPECT_EQ(plain.header("cache-control"), "no-store");
  // Only the manifest was fetched.
  EXPECT_EQ(standIn().requestedPaths(), std::vector<std::string>{"/offline-docs/resources/v1/latest.json"});
  EXPECT_TRUE(log_->lines().empty());

  // The version must be the offered one.
  expectPlainError(post("install?version=" + std::string(newVersion)), 409, "Check again\n", "another version");
  expectPlainError(post("install"), 409, "Check again\n", "no version");
  expectPlainError(post("install?version="), 409, "Check again\n", "empty version");
}

// A signed release with a far-future version, the way out through a higher epoch although its
// version is lower, and no way back: after the cache is cleared, a replay of the far-future signed
// manifest is refused with a reason of its own, while the remembered release itself installs
// again. An expired signed manifest fails the check with a reason of its own.
TEST_F(Control, AHigherEpochRecoversAndNoOlderReleaseIsTakenAgain) {
  const std::string record = (root_.path() / "config" / "installed-release").string();
  auto key = dz::crypto::generateEd25519();
  ASSERT_TRUE(key);
  auto restart = [&] {
    server_.reset();
    reader_ = standIn().makeReader(cache(), builtinSite(), {}, record, {key->publicKey});
    reader_->loadNewest();
    server_.emplace([r = reader_.get()](dz::http::ResponseWriter& w, dz::http::Request& q) { r->ServeHTTP(w, q); });
  };
  restart();
  const std::int64_t unpacked = static_cast<std::int64_t>(fsys::file_size((*dir_) / "new.zip"));
  // Offers the test package as `version`, with further manifest members written before the others.
  auto offer = [&](const std::string& version, const std::string& members) {
    standIn().put(version + ".zip.xz", readFile((*dir_) / "new.zip.xz"));
    const release rel = releaseFor(version, (*dir_) / "new.zip.xz", unpacked);
    const std::string manifest = "{" + members + "\"format\":1,\"version\":\"" + version + "\",\"size\":" +
                                 std::to_string(rel.Size) + ",\"unpackedSize\":" + std::to_string(unpacked) +
                                 ",\"sha256\":\"" + rel.SHA256 + "\"}\n";
    standIn().put("latest.json", manifest);
    standIn().put("latest.json.sig", dz::crypto::signEd25519(key->privatePem, manifest).value());
    return rel.Size;
  };
  const std::string far = "99991231235959";
  const std::int64_t size = offer(far, "");
  EXPECT_EQ(check().body, checked(buildVersion, far, size, true));
  EXPECT_EQ(post("install?version=" + far).body, installed(far, size));
  EXPECT_EQ(readFile(record), "0:" + far + "\n");

  // A real later release is "not newer" than the far-future one...
  offer(newVersion, "");
  EXPECT_EQ(check().body, checked(far, newVersion, size, false));
  // ...until it comes with a higher epoch.
  offer(newVersion, "\"epoch\":1,");
  EXPECT_EQ(check().body, checked(far, newVersion, size, true));
  EXPECT_EQ(post("install?version=" + std::string(newVersion)).body, installed(newVersion, size));
  EXPECT_EQ(reader_->served(), (stamp{1, newVersion}));
  EXPECT_EQ(listDir(cache()), std::vector<std::string>{std::string(newVersion) + ".zip"});
  EXPECT_EQ(readFile(record), "1:" + std::string(newVersion) + "\n");
  EXPECT_EQ(log_->lines(), std::vector<std::string>{});

  // The next start serves the recovery again, its epoch known from the record.
  restart();
  EXPECT_EQ(reader_->served(), (stamp{1, newVersion}));
  offer(far, "");
  EXPECT_EQ(check().body, checked(newVersion, far, size, false));

  // The cache cleared: the far-future manifest played back is refused, not offered.
  fsys::remove_all(cache());
  restart();
  EXPECT_EQ(reader_->version(), buildVersion);
  dztest::Reply replay = check();
  expectPlainError(replay, 502, "Update failed\n", "a replay");
  EXPECT_EQ(replay.header("x-tavrin-docs-failure"), "rejected");
  expectPlainError(post("install?version=" + far), 409, "Check again\n", "a replay");
  EXPECT_EQ(log_->lines(), std::vector<std::string>{"文档更新失败: " + std::string(olderThanInstalledText) + ": 0:" + far +
                                                    " < 1:" + newVersion});
  // The remembered release itself installs again.
  offer(newVersion, "\"epoch\":1,");
  EXPECT_EQ(check().body, checked(buildVersion, newVersion, size, true));
  EXPECT_EQ(post("install?version=" + std::string(newVersion)).status, 200);
  EXPECT_EQ(reader_->served(), (stamp{1, newVersion}));

  // A manifest past its expiry: a check fails, with its own reason, even with nothing newer.
  const std::string gone = versionAt(std::chrono::system_clock::now() - std::chrono::seconds(1));
  offer(newVersion, "\"epoch\":1,\"expires\":\"" + gone + "\",");
  dztest::Reply expired = check();
  expectPlainError(expired, 502, "Update failed\n", "expired");
  EXPECT_EQ(expired.header("x-tavrin-docs-failure"), "expired");
  EXPECT_EQ(log_->lines().back(), "文档更新失败: " + std::string(manifestExpiredText) + ": 有效期至 " + gone + " (UTC)");
}

// Begins with a good check so that there is an offer to lose. The failed check must clear it, and
// the install that follows must not fall back on the earlier release.
TEST_F(Control, AFailedCheckForgetsTheOffer) {
  publish();
  EXPECT_EQ(check().status, 200);
  standIn().server.setFault("latest.json", R"({"body": "{\"format\": 1"})");
  expectPlainError(check(), 502, "Update failed\n", "broken manifest");
  expectPlainError(post("install?version=" + std::string(newVersion)), 409, "Check again\n", "after a failed check");
  standIn().server.setFault("latest.json", R"({"status": 404})");
  expectPlainError(check(), 502, "Update failed\n", "missing manifest");
  // Two failed checks give two lines; the refused install between them logs nothing.
  EXPECT_EQ(log_->lines(), (std::vector<std::string>{"文档更新失败: 无效的更新清单", "文档更新失败: latest.json: HTTP 404"}));
}

// The kind of a failure goes out beside the reply (whose status and body stay as they are), and
// the status operation keeps the kind of the last one until an operation succeeds.
TEST_F(Control, FailuresNameTheirKind) {
  publish();
  const int closed = dztest::closedLoopbackPort();
  ASSERT_NE(closed, 0);
  const std::string dead = "https://127.0.0.1:" + std::to_string(closed) + "/v1/";

  struct Row {
    const char* name;
    const char* fault;      // of latest.json at the stand-in; "" for none
    std::string base;       // the reader's update base URL; "" for the stand-in's
    bool distrust = false;  // the reader does not trust the stand-in's certificate
    const char* kind;
  } rows[] = {
      {"no manifest", R"({"status": 404})", "", false, "server"},
      {"manifest cut short", R"({"body": "{\"format\": 1"})", "", false, "rejected"},
      {"manifest of an unknown format", R"({"body": "{\"format\": 2}"})", "", false, "rejected"},
      {"nothing listening", "", dead, false, "network"},
      {"a certificate nobody vouches for", "", "", true, "untrusted"},
      {"manifest unavailable", R"({"status": 503})", "", false, "server"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    standIn().server.clearFaults();
    if (*row.fault) standIn().server.setFault("latest.json", row.fault);
    server_.reset();
    {
      dztest::ScopedEnv env;
      if (row.distrust) env.set("SSL_CERT_FILE", std::nullopt);
      reader_ = row.base.empty() ? standIn().makeReader(cache())
                                 : std::make_unique<reader>(cache(), row.base, archiveSite(), buildVersion, builtinSite());
    }
    server_.emplace([r = reader_.get()](dz::http::ResponseWriter& w, dz::http::Request& q) { r->ServeHTTP(w, q); });
    dztest::Reply c = check();
    expectPlainError(c, 502, "Update failed\n", row.name);
    EXPECT_EQ(c.header("x-tavrin-docs-failure"), row.kind);
    EXPECT_EQ(post("status").body,
              std::string("{\"busy\":false,\"current\":\"20261118225453\",\"failure\":\"") + row.kind + "\"}\n");
    // Without a valid offer the install is refused as one to check again.
    dztest::Reply i = post("install?version=" + std::string(newVersion));
    expectPlainError(i, 409, "Check again\n", row.name);
    EXPECT_EQ(i.header("x-tavrin-docs-failure"), "check-again");
  }
  EXPECT_EQ(log_->lines().size(), std::size(rows));

  // A check that succeeds clears the kind; the status reply is JSON under the same guards.
  server_.reset();
  reader_ = standIn().makeReader(cache());
  server_.emplace([r = reader_.get()](dz::http::ResponseWriter& w, dz::http::Request& q) { r->ServeHTTP(w, q); });
  ASSERT_EQ(check().status, 502);  // the manifest of the last row is still refused
  standIn().server.clearFaults();
  ASSERT_EQ(check().status, 200);
  dztest::Reply s = post("status");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.header("content-type"), "application/json");
  EXPECT_EQ(s.header("cache-control"), "no-store");
  EXPECT_EQ(s.body, "{\"busy\":false,\"current\":\"20261118225453\",\"failure\":\"\"}\n");
  expectPlainError(post("status", {.marker = "language"}), 403, "Forbidden\n", "status with another marker");
  expectPlainError(dztest::rawRequest(port(), controlRequest(port(), "GET", std::string(controlPrefix) + "status")), 405,
                   "Method not allowed\n", "GET status");
}

// The whole road: check, install with the progress stream delivered slowly enough to watch its
// lines arrive one by one, other requests meanwhile, and the new site afterwards.
TEST_F(Control, InstallStreamsProgressAndActivatesTheArchive) {
  const release rel = publish();
  const std::int64_t total = rel.Size;
  dztest::Reply c = check();
  EXPECT_EQ(c.body, checked(buildVersion, newVersion, total, true));
  standIn().server.setFault(std::string(newVersion) + ".zip.xz", "{\"throttle\": " + std::to_string(total) + "}");

  std::optional<dztest::Reply> second, stray, site;
  std::string statusDuring;
  Streamed s = stream(port(), controlRequest(port(), "POST", installTarget(), streaming()), [&](const Streamed& now) {
    if (now.lines.size() == 2) {
      // While the download runs the site keeps being served; another operation asked after that
      // is refused, so the site's reply came before the install ended.
      site = dztest::get(port(), "/");
      second = dztest::rawRequest(port(), controlRequest(port(), "POST", installTarget(), streaming()));
      stray = post("other");
      statusDuring = post("status").body;
    }
    return true;
  });
  ASSERT_TRUE(second && stray && site);
  expectPlainError(*second, 409, "Update in progress\n", "second install");
  expectPlainError(*stray, 409, "Update in progress\n", "another name");
  EXPECT_EQ(second->header("x-tavrin-docs-failure"), "busy");
  EXPECT_EQ(statusDuring, "{\"busy\":true,\"current\":\"20261118225453\",\"failure\":\"\"}\n");
  EXPECT_EQ(site->body, "builtin /");
  EXPECT_EQ(site->header("etag"), "\"docs-20261118225453\"");

  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(s.header("Cache-Control"), "no-store");
  EXPECT_TRUE(s.closedByServer);
  const std::vector<std::string> lines = s.texts();
  ASSERT_GE(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.front(), progress("downloading", 0, total));
  EXPECT_EQ(lines[lines.size() - 3], progress("downloading", total, total));
  EXPECT_EQ(lines[lines.size() - 2], progress("applying", total, total));
  EXPECT_EQ(lines.back(), installed(newVersion, total, true));
  std::int64_t before = 0;
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
    std::int64_t n = receivedOf(lines[i]);
    EXPECT_EQ(lines[i], progress("downloading", n, total));
    EXPECT_GT(n, before) << i;
    before = n;
  }
  // Lines came as they were written, a fifth of a second or more apart, over the whole download
  // (about a second at the throttled rate). Apart on average: a line read late (the requests above
  // hold the reading up) comes close to the next one.
  EXPECT_GE(lines.size(), 7u);
  EXPECT_GE(s.lines[lines.size() - 3].at - s.lines[1].at, std::chrono::milliseconds(600));
  if (lines.size() >= 7) {
    // The last of them may follow the one before closely: it comes when the download ends.
    const auto paced = s.lines[lines.size() - 4].at - s.lines[1].at;
    EXPECT_GE(paced / static_cast<int>(lines.size() - 5), std::chrono::milliseconds(150));
  }

  // The site now comes from the new archive, with the new tag.
  dztest::Reply home = dztest::get(port(), "/");
  EXPECT_EQ(home.body, "<p>home new");
  EXPECT_EQ(home.header("etag"), "\"docs-20270101000000\"");
  EXPECT_EQ(dztest::get(port(), "/updates/").body, "<p>updates new");
  EXPECT_EQ(listDir(cache()), std::vector<std::string>{std::string(newVersion) + ".zip"});
  EXPECT_TRUE(log_->lines().empty());

  // Installing it again needs no download and answers at once.
  standIn().server.clearRequests();
  Streamed again = stream(port(), controlRequest(port(), "POST", installTarget(), streaming()));
  EXPECT_EQ(again.texts(), std::vector<std::string>{result(newVersion, newVersion, total, true)});
  EXPECT_TRUE(standIn().requestedPaths().empty());
  // A check now reports the new version as the current one.
  EXPECT_EQ(check().body, checked(newVersion, newVersion, total, false));
}

TEST_F(Control, AWrongDigestEndsTheStreamWithAnError) {
  const release rel = publish(std::string(64, 'a'));
  ASSERT_EQ(check().status, 200);
  Streamed s = stream(port(), controlRequest(port(), "POST", installTarget(), streaming()));
  EXPECT_EQ(s.status, 200);
  const std::vector<std::string> lines = s.texts();
  ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.front(), progress("downloading", 0, rel.Size));
  EXPECT_EQ(lines[lines.size() - 3], progress("downloading", rel.Size, rel.Size));
  EXPECT_EQ(lines[lines.size() - 2], progress("applying", rel.Size, rel.Size));
  EXPECT_EQ(lines.back(), "{\"phase\":\"error\"}\n");
  // The error line names no cause; the status operation does.
  EXPECT_EQ(post("status").body, "{\"busy\":false,\"current\":\"20261118225453\",\"failure\":\"rejected\"}\n");
  // The offer stays: a retry without the stream fails the same way, as a 502.
  dztest::Reply retry = post("install?version=" + std::string(newVersion));
  expectPlainError(retry, 502, "Update failed\n", "retry");
  EXPECT_EQ(retry.header("x-tavrin-docs-failure"), "rejected");
  EXPECT_EQ(log_->lines(), (std::vector<std::string>{"文档更新失败: 资源包校验失败", "文档更新失败: 资源包校验失败"}));
  EXPECT_EQ(listDir(cache()), std::vector<std::string>{});
  EXPECT_EQ(dztest::get(port(), "/").header("etag"), "\"docs-20261118225453\"");
}

// A download that receives nothing for the stall limit (here 3 s, room for a loaded machine under
// ThreadSanitizer, where the resumed request's first bytes may take over a second; else 60 s) ends
// the stream at once: a "stalled" line with the bytes so far, then the error line; the next install
// resumes.
TEST_F(Control, AStalledDownloadShowsInTheStreamAndTheNextInstallResumes) {
  server_.reset();
  reader_ = standIn().makeReader(cache(), builtinSite(), dz::httpclient::ClientConfig{.stall = std::chrono::seconds(3)});
  server_.emplace([r = reader_.get()](dz::http::ResponseWriter& w, dz::http::Request& q) { r->ServeHTTP(w, q); });
  const release rel = publish();
  ASSERT_EQ(check().status, 200);
  const std::string name = std::string(newVersion) + ".zip.xz";
  standIn().server.setFault(name, R"({"stall": true, "stall_after": 100000})");
  std::vector<std::string> lines = stream(port(), controlRequest(port(), "POST", installTarget(), streaming())).texts();
  ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[lines.size() - 2], progress("stalled", 100000, rel.Size));
  EXPECT_EQ(lines.back(), "{\"phase\":\"error\"}\n");
  ASSERT_EQ(log_->lines().size(), 1u);
  EXPECT_EQ(log_->lines()[0], "文档更新失败: Get \"" + standIn().server.baseUrl() + name +
                                  "\": stalled: nothing received for 3s");

  standIn().server.clearFaults();
  lines = stream(port(), controlRequest(port(), "POST", installTarget(), streaming())).texts();
  ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], progress("downloading", 0, rel.Size));
  EXPECT_EQ(lines[1], progress("downloading", 100000, rel.Size));  // where it picked up
  EXPECT_EQ(lines.back(), installed(newVersion, rel.Size, true));
}

TEST_F(Control, AnyOtherAcceptGetsOneReplyAtTheEnd) {
  const release rel = publish();
  for (const char* accept : {"application/x-ndjson; q=1", "application/json, application/x-ndjson", "Application/x-ndjson"}) {
    SCOPED_TRACE(accept);
    server_.reset();
    fsys::remove_all(cache());
    reader_ = standIn().makeReader(cache());
    server_.emplace([r = reader_.get()](dz::http::ResponseWriter& w, dz::http::Request& q) { r->ServeHTTP(w, q); });
    ASSERT_EQ(check().status, 200);
    dztest::Reply r = post("install?version=" + std::string(newVersion), Guard{.extra = std::string("Accept: ") + accept + "\r\n"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.body, installed(newVersion, rel.Size));
    EXPECT_EQ(dztest::get(port(), "/").header("etag"), "\"docs-20270101000000\"");
  }
}

// An install may take longer than the server's write time-out; its own connection has none.
TEST_F(Control, AnInstallOutlivesTheWriteTimeout) {
  const release rel = publish();
  // The check runs under the usual time-outs (its reply is bound by the write time-out, and a busy
  // machine may take longer than the short one below); only the install meets the short one.
  ASSERT_EQ(check().status, 200);
  dz::http::ServerConfig config;
  config.writeTimeout = std::chrono::milliseconds(100);
  server_.emplace([r = reader_.get()](dz::http::ResponseWriter& w, dz::http::Request& q) { r->ServeHTTP(w, q); }, config);
  standIn().server.setFault(std::string(newVersion) + ".zip.xz", "{\"throttle\": " + std::to_string(rel.Size * 3) + "}");
  auto start = Clock::now();
  dztest::Reply r = post("install?version=" + std::string(newVersion));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, installed(newVersion, rel.Size));
}

TEST_F(Control, AClientThatLeavesMidDownloadEndsTheInstall) {
  const release rel = publish();
  ASSERT_EQ(check().status, 200);
  // Eight seconds of download at this rate.
  standIn().server.setFault(std::string(newVersion) + ".zip.xz", "{\"throttle\": " + std::to_string(rel.Size / 8) + "}");
  Streamed s = stream(port(), controlRequest(port(), "POST", installTarget(), streaming()),
                      [](const Streamed& now) { return now.lines.size() < 2; });
  ASSERT_EQ(s.lines.size(), 2u);
  const auto left = Clock::now();
  waitIdle();
  EXPECT_LT(Clock::now() - left, std::chrono::seconds(4));  // well before the download would end
  const std::vector<std::string> logged = log_->lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("文档更新失败: ", 0), 0u) << logged[0];
  // What came is kept for the next install of the release; no work directory is left.
  EXPECT_EQ(listDir(cache()), std::vector<std::string>{partialName(rel)});
  EXPECT_EQ(reader_->version(), buildVersion);
}

}  // namespace
}  // namespace docupdate
