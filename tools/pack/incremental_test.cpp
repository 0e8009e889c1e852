// Incremental and patch updates end to end: releases made by the packer, served by the stand-in
// update server, installed by the application's reader from the archive it serves or from its
// built-in site.
#include "internal/docupdate/incremental.hpp"
#include "internal/docupdate/test_support.hpp"
#include "internal/docupdate/update.hpp"
#include "tools/pack/pack.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace docupdate {
namespace {

using namespace docupdate::testing;

constexpr const char* oldVersion = "20270101000000";
constexpr const char* newVersion = "20270102000000";
constexpr const char* otherVersion = "20261231000000";  // a release the index does not cover

std::string sourceDir() {
  const char* s = std::getenv("DZ_SOURCE_DIR");
  return s ? s : fsys::path(__FILE__).parent_path().parent_path().parent_path().string();
}

void put(const fsys::path& path, std::string_view data) {
  fsys::create_directories(path.parent_path());
  writeFile(path.string(), data);
}

std::string unxz(const std::string& package) {
  std::string out;
  const std::string packed = readFile(package);
  std::size_t at = 0;
  auto d = dz::xz::Decoder::open([&](char* buf, std::size_t n) -> dz::Result<std::size_t> {
    const std::size_t k = std::min(n, packed.size() - at);
    std::copy_n(packed.data() + at, k, buf);
    at += k;
    return k;
  });
  char buf[65536];
  for (auto n = d->read(buf, sizeof buf); n && *n > 0; n = d->read(buf, sizeof buf)) out.append(buf, *n);
  return out;
}

// Three releases of one site: the old one (with 40 pages and a large asset), a newer one that
// changes two pages (one to other bytes of the same size), adds one, drops one and keeps the
// large asset, and an unrelated one.
class Incremental : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fsys::path site = dir_->path() / "site";
    fsys::copy(sourceDir() + "/examples/site", site, fsys::copy_options::recursive);
    for (int i = 0; i < 40; ++i) put(site / "pages" / ("p" + std::to_string(i) + ".html"), "<p>page " + std::to_string(i));
    put(site / "assets/big.bin", randomBytes(400000, 3));
    // The application's built-in site: the old site, with the index the application build makes.
    fsys::copy(site, builtinDir(), fsys::copy_options::recursive);
    put(builtinDir() / "index.html", readFile(builtinDir() / "index.html") + "<!-- built in -->");
    ASSERT_TRUE(pack::describeBuiltin(builtinDir().string(), buildVersion, builtinDir().string() + ".index.json"));
    const std::string out = (*dir_) / "out";
    pack::Options o;
    o.source = site.string();
    o.output = out;
    o.version = otherVersion;
    o.threads = 1;
    o.preset = 1;
    ASSERT_TRUE(pack::run(o));
    fsys::rename(fsys::path(out) / (std::string(otherVersion) + ".zip.xz"), dir_->path() / "other.zip.xz");
    o.version = oldVersion;
    ASSERT_TRUE(pack::run(o));

    put(site / "pages/p3.html", "<p>PAGE 3");  // the same size: only the CRC-32 tells

    put(site / "pages/p4.html", "<p>page 4, revised as well");
    put(site / "pages/new.html", "<p>a new page");
    fsys::remove(site / "pages/p5.html");
    o.version = newVersion;
    o.previous = {oldVersion};
    o.builtin = builtinDir().string();
    o.builtinVersion = buildVersion;
    auto s = pack::run(o);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->changed, 3u);
    EXPECT_EQ(s->newBlobs, 3u);
    ASSERT_EQ(s->patches.size(), 2u);
    manifest_ = new std::string(readFile(out + "/latest.json"));
  }
  static fsys::path builtinDir() { return dir_->path() / "builtin"; }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    delete manifest_;
    manifest_ = nullptr;
  }
  static std::string out(const std::string& name) { return (*dir_) / ("out/" + name); }

  // The stand-in serves the packer's output folder, with a manifest that offers no patch unless
  // `patches`; the cache holds the old release, served.
  void SetUp() override { serve(false); }
  void serve(bool patches) {
    standIn().reset();
    fsys::copy(dir_->path() / "out", standIn().files.path(), fsys::copy_options::recursive);
    std::string manifest = *manifest_;
    if (!patches) {
      const std::size_t from = manifest.find("\"patches\":");
      manifest.erase(from, manifest.find("],", from) + 2 - from);
    }
    standIn().put("latest.json", manifest);
    serveRelease(oldVersion, out(std::string(oldVersion) + ".zip.xz"));
  }

 public:
  void serveRelease(const std::string& version, const std::string& package) {
    fsys::remove_all(cache());
    fsys::create_directories(cache());
    writeFile(cache() + "/" + version + ".zip", unxz(package));
    reader_ = standIn().makeReader(cache());
    reader_->loadNewest();
    ASSERT_EQ(reader_->version(), version);
  }
 protected:
  std::string cache() const { return root_ / "content-v1"; }
  std::string installed() const { return cache() + "/" + newVersion + ".zip"; }
  release checked() {
    auto rel = reader_->check(dz::Context());
    EXPECT_TRUE(rel) << rel.error().message();
    return rel ? *rel : release{};
  }
  // The files fetched from the update server since the last reset, without the base path.
  std::vector<std::string> fetched() {
    std::vector<std::string> names;
    for (const std::string& p : standIn().requestedPaths()) names.push_back(p.substr(p.find("/v1/") + 4));
    return names;
  }
  // POST check, then POST install with the progress stream, through the control endpoint: the
  // check's reply and the stream; the files fetched are counted from the install on.
  std::pair<std::string, std::string> checkAndInstall(const std::string& version) {
    dz::http::Recorder check;
    dz::http::Request c = makeRequest("POST", "/__tavrin_docs_update/check");
    c.headers.set("Origin", "http://" + c.host);
    c.headers.set("X-Tavrin-Docs", "update");
    reader_->ServeHTTP(check, c);
    EXPECT_EQ(check.status, 200) << check.body;
    standIn().server.clearRequests();
    dz::http::Recorder w;
    dz::http::Request r = makeRequest("POST", "/__tavrin_docs_update/install");
    r.rawQuery = "version=" + version;
    r.headers = c.headers;
    r.headers.set("Accept", "application/x-ndjson");
    reader_->ServeHTTP(w, r);
    return {check.body, w.body};
  }
  std::string installThroughEndpoint(const release& rel) { return checkAndInstall(rel.Version).second; }

  static TempDir* dir_;
  static std::string* manifest_;
  TempDir root_;
  std::unique_ptr<reader> reader_;
};
TempDir* Incremental::dir_ = nullptr;
std::string* Incremental::manifest_ = nullptr;

TEST_F(Incremental, TheManifestNamesTheIndexAndOlderDecodersStillReadIt) {
  release rel = checked();
  EXPECT_EQ(rel.Version, newVersion);
  EXPECT_EQ(rel.incremental.index, indexFileName(newVersion));
  EXPECT_EQ(rel.incremental.indexSize, static_cast<std::int64_t>(fsys::file_size(out(indexFileName(newVersion)))));
  EXPECT_EQ(rel.incremental.indexSha256, dz::crypto::sha256Hex(readFile(out(indexFileName(newVersion)))));
  EXPECT_EQ(rel.incremental.archiveSha256, dz::crypto::sha256Hex(unxz(out(std::string(newVersion) + ".zip.xz"))));
  // The v1 fields are exactly those of the full package.
  const std::string package = readFile(out(std::string(newVersion) + ".zip.xz"));
  EXPECT_EQ(rel.Size, static_cast<std::int64_t>(package.size()));
  EXPECT_EQ(rel.SHA256, dz::crypto::sha256Hex(package));

  auto index = decodeIndex(unxz(out(indexFileName(newVersion))));
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->bases, std::vector<std::string>{oldVersion});
  std::map<std::string, std::int64_t> blobs;
  for (const indexEntry& e : index->entries) {
    if (e.blobSize > 0) blobs[e.name] = e.blobSize;
  }
  EXPECT_EQ(blobs.size(), 3u);
  EXPECT_TRUE(blobs.count("pages/new.html") && blobs.count("pages/p3.html") && blobs.count("pages/p4.html"));
}

TEST_F(Incremental, BuildsTheNewArchiveFromTheServedOneAndFetchesOnlyTheChangedEntries) {
  release rel = checked();
  standIn().server.clearRequests();
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> reports;
  auto done = reader_->installIncremental(dz::Context(), [&](std::string_view phase, std::int64_t n, std::int64_t total) {
    reports.emplace_back(std::string(phase), n, total);
    return dz::Result<void>();
  }, rel);
  ASSERT_TRUE(done) << done.error().message();

  // Byte for byte the packer's archive, so the whole-archive digest of the manifest holds.
  EXPECT_EQ(readFile(installed()), unxz(out(std::string(newVersion) + ".zip.xz")));
  std::vector<std::string> names = fetched();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], indexFileName(newVersion));
  std::int64_t bytes = rel.incremental.indexSize;
  for (std::size_t i = 1; i < names.size(); ++i) {
    EXPECT_EQ(names[i].rfind("entries/", 0), 0u) << names[i];
    bytes += static_cast<std::int64_t>(fsys::file_size(out(names[i])));
  }
  EXPECT_LT(bytes * 4, rel.Size) << "the large asset is not fetched again";
  // Progress as for a full install: counts that never go back, each against the total fetched,
  // the last download report at the total, then "applying".
  ASSERT_GE(reports.size(), 3u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(std::get<2>(reports[i]), bytes);
    if (i > 0) {
      EXPECT_GE(std::get<1>(reports[i]), std::get<1>(reports[i - 1]));
    }
  }
  EXPECT_EQ(reports[reports.size() - 2], std::make_tuple(std::string("downloading"), bytes, bytes));
  EXPECT_EQ(reports.back(), std::make_tuple(std::string("applying"), bytes, bytes));
  EXPECT_FALSE(hasWorkDir(cache()));

  reader_->loadNewest();
  EXPECT_EQ(reader_->version(), newVersion);
}

// The check fetches the index to tell what the entry files weigh; the install takes the index from
// the cache, fetches only the entry files and counts to the same total.
TEST_F(Incremental, TheCheckTellsTheEntryFilesWeightAndTheInstallCountsToIt) {
  auto [checkReply, stream] = checkAndInstall(newVersion);
  std::vector<std::string> names = fetched();
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  std::int64_t bytes = static_cast<std::int64_t>(fsys::file_size(out(indexFileName(newVersion))));
  for (const std::string& n : names) {
    EXPECT_EQ(n.rfind("entries/", 0), 0u) << n;
    bytes += static_cast<std::int64_t>(fsys::file_size(out(n)));
  }
  const std::string total = ",\"total\":" + std::to_string(bytes) + "}";
  EXPECT_NE(checkReply.find(",\"download\":" + std::to_string(bytes) + ","), std::string::npos) << checkReply;
  EXPECT_EQ(stream.rfind("{\"phase\":\"downloading\",\"received\":0" + total, 0), 0u) << stream;
  EXPECT_NE(stream.find("{\"phase\":\"applying\",\"received\":" + std::to_string(bytes) + total), std::string::npos) << stream;
  EXPECT_NE(stream.find(",\"download\":" + std::to_string(bytes) + ",\"latest\":"), std::string::npos) << stream;
  for (std::size_t at = stream.find("\"total\":"); at != std::string::npos; at = stream.find("\"total\":", at + 1)) {
    EXPECT_EQ(stream.compare(at - 1, total.size(), total), 0) << stream;
  }
  EXPECT_EQ(reader_->version(), newVersion);
  EXPECT_FALSE(hasWorkDir(cache()));
  // Nothing of the download is left in the cache.
  std::vector<std::string> left;
  for (const auto& e : fsys::directory_iterator(cache())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{std::string(newVersion) + ".zip"});
}

// The release's incremental download planted as a link to a folder elsewhere: nothing is written
// there, and the install goes on without keeping its files.
TEST_F(Incremental, APlantedLinkForTheKeptDownloadIsNotFollowed) {
  release rel = checked();
  TempDir outside;
  fsys::create_directory_symlink(outside.path(), fsys::path(cache()) / partialName(rel, rel.incremental));
  auto [checkReply, stream] = checkAndInstall(newVersion);
  EXPECT_NE(stream.find("\"phase\":\"done\""), std::string::npos) << stream;
  EXPECT_EQ(readFile(installed()), unxz(out(std::string(newVersion) + ".zip.xz")));
  EXPECT_TRUE(fsys::is_empty(outside.path()));
  EXPECT_FALSE(hasWorkDir(cache()));
}

// Entry files come through the fetcher that the package comes through, with its rules: one that
// stalls ends the install as a stall, reported at the install's own count, with nothing placed.
TEST_F(Incremental, AStalledEntryFileEndsTheInstallAsAStall) {
  dz::httpclient::ClientConfig config;
  config.stall = std::chrono::seconds(1);
  std::unique_ptr<reader> slow = standIn().makeReader(cache(), builtinSite(), config);
  slow->loadNewest();
  ASSERT_EQ(slow->version(), oldVersion);
  release rel = checked();
  auto index = decodeIndex(unxz(out(indexFileName(newVersion)))).value();
  std::string stalled;
  for (const indexEntry& e : index.entries) {
    if (e.name == "pages/new.html") stalled = blobFileName(e.sha256);
  }
  ASSERT_FALSE(stalled.empty());
  standIn().server.setFault(stalled, R"({"stall": true, "stall_after": 1})");
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> reports;
  auto done = slow->installIncremental(dz::Context(), [&](std::string_view phase, std::int64_t n, std::int64_t total) {
    reports.emplace_back(std::string(phase), n, total);
    return dz::Result<void>();
  }, rel);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), dz::ErrorKind::stalled) << done.error().message();
  ASSERT_FALSE(reports.empty());
  const auto& [phase, count, total] = reports.back();
  EXPECT_EQ(phase, "stalled");
  EXPECT_GT(count, rel.incremental.indexSize);
  EXPECT_LT(count, total);
  EXPECT_FALSE(fsys::exists(installed()));
  EXPECT_FALSE(hasWorkDir(cache()));
}

// Every way the incremental path can fail ends in the full package, through the endpoint, with
// one log line saying why, and the same archive in place.
TEST_F(Incremental, AnyFailureFallsBackToTheFullPackage) {
  const std::string blob = [] {
    auto index = decodeIndex(unxz(out(indexFileName(newVersion)))).value();
    for (const indexEntry& e : index.entries) {
      if (e.name == "pages/p3.html") return blobFileName(e.sha256);
    }
    return std::string();
  }();
  struct Row {
    const char* name;
    std::function<void(Incremental&)> arrange;
    const char* why;  // the start of the reason logged
  } rows[] = {
      {"the index differs from its digest", [](Incremental&) { standIn().put(indexFileName(newVersion), "not the index"); },
       "增量索引校验失败"},
      {"the index is missing", [](Incremental&) { fsys::remove(standIn().files / indexFileName(newVersion)); },
       "20270102000000.index.json.xz: HTTP 404"},
      {"an entry file is missing", [&](Incremental&) { fsys::remove(standIn().files / blob); }, "entries/"},
      {"an entry file holds other bytes", [&](Incremental&) {
         standIn().put(blob, readFile(standIn().files / blobFileName(dz::crypto::sha256Hex("x"))));
       }, "增量条目校验失败"},
      {"the served archive is not one the index covers",
       [](Incremental& t) { t.serveRelease(otherVersion, (*dir_) / "other.zip.xz"); }, "增量索引不包含当前版本"},
  };
  // A stand-in for an entry file with the wrong content: some other valid xz file.
  {
    const std::string x = (*dir_) / "x.txt";
    writeFile(x, "x");
    xzFile(x, (*dir_) / "x.xz");
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    standIn().put(blobFileName(dz::crypto::sha256Hex("x")), readFile((*dir_) / "x.xz"));
    row.arrange(*this);
    LogCapture log;
    release rel = checked();
    const std::string body = installThroughEndpoint(rel);
    EXPECT_NE(body.find("\"phase\":\"done\""), std::string::npos) << body;
    EXPECT_EQ(readFile(installed()), unxz(out(std::string(newVersion) + ".zip.xz")));
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    const std::string prefix = "增量更新未完成，改为下载完整资源包: ";
    EXPECT_EQ(lines[0].rfind(prefix + row.why, 0), 0u) << lines[0];
    std::vector<std::string> names = fetched();
    EXPECT_EQ(names.back(), std::string(newVersion) + ".zip.xz");
    EXPECT_FALSE(hasWorkDir(cache()));
    EXPECT_EQ(reader_->version(), newVersion);
  }
}

TEST_F(Incremental, ACancelledInstallOrAClientThatLeavesDoesNotFallBack) {
  release rel = checked();
  dz::Context ctx = dz::Context::withCancel(dz::Context());
  ctx.cancel();
  auto done = reader_->installIncremental(ctx, {}, rel);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), dz::ErrorKind::canceled) << done.error().message();
  EXPECT_FALSE(fsys::exists(installed()));
  EXPECT_FALSE(hasWorkDir(cache()));

  // Through the endpoint, a progress stream whose client leaves at the first line of the
  // incremental path: the install ends there, without the full package.
  struct Leaving : dz::http::Recorder {
    int flushesLeft = 1;
    dz::Result<void> flush() override {
      if (flushesLeft-- <= 0) return dz::failure("write tcp: broken pipe");
      return Recorder::flush();
    }
  } w;
  dz::http::Request r = makeRequest("POST", "/__tavrin_docs_update/check");
  r.headers.set("Origin", "http://" + r.host);
  r.headers.set("X-Tavrin-Docs", "update");
  dz::http::Recorder checkReply;
  reader_->ServeHTTP(checkReply, r);
  standIn().server.clearRequests();
  LogCapture log;
  r.path = r.target = "/__tavrin_docs_update/install";
  r.rawQuery = std::string("version=") + newVersion;
  r.headers.set("Accept", "application/x-ndjson");
  reader_->ServeHTTP(w, r);
  // The check fetched the index, which the install takes from the cache.
  EXPECT_EQ(fetched(), std::vector<std::string>{});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"文档更新失败: write tcp: broken pipe"});
  EXPECT_FALSE(fsys::exists(installed()));
  EXPECT_FALSE(hasWorkDir(cache()));
  EXPECT_EQ(reader_->version(), oldVersion);
}

class Patch : public Incremental {
 protected:
  void SetUp() override { serve(true); }
  // The built-in site served, no archive in the cache.
  void serveBuiltin() {
    fsys::remove_all(cache());
    reader_ = std::make_unique<reader>(cache(), standIn().server.baseUrl(), archiveSite(), buildVersion, builtinSite(),
                                       dz::httpclient::ClientConfig{}, std::vector<std::string>{},
                                       std::vector<std::string>(requiredSiteFiles), std::string(), builtinDir().string());
    reader_->loadNewest();
  }
  static std::int64_t sizeOf(const std::string& name) { return static_cast<std::int64_t>(fsys::file_size(out(name))); }
};

// From the archive served and from the built-in site: the patch alone is fetched, the check
// reply tells its size, the stream counts to it, and the archive is the packer's byte for byte.
TEST_F(Patch, InstallsFromTheServedArchiveAndFromTheBuiltInSiteFetchingOnlyThePatch) {
  for (bool builtin : {false, true}) {
    SCOPED_TRACE(builtin ? "from the built-in site" : "from the served archive");
    SetUp();
    if (builtin) serveBuiltin();
    const std::string name = patchFileName(newVersion, builtin ? buildVersion : oldVersion);
    const std::int64_t size = sizeOf(name);
    LogCapture log;
    auto [checkReply, stream] = checkAndInstall(newVersion);
    EXPECT_NE(checkReply.find(",\"download\":" + std::to_string(size) + ",\"latest\":"), std::string::npos) << checkReply;
    EXPECT_EQ(fetched(), std::vector<std::string>{name});
    EXPECT_NE(stream.find("{\"phase\":\"applying\",\"received\":" + std::to_string(size) + ",\"total\":" +
                             std::to_string(size) + "}\n"), std::string::npos) << stream;
    EXPECT_NE(stream.find("\"phase\":\"done\""), std::string::npos) << stream;
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    EXPECT_EQ(readFile(installed()), unxz(out(std::string(newVersion) + ".zip.xz")));
    EXPECT_EQ(reader_->version(), newVersion);
    EXPECT_FALSE(hasWorkDir(cache()));
  }
}

// Patch, entry files, full package: each failure logged with its reason, the same archive in the end.
TEST_F(Patch, FallsBackToTheEntryFilesThenToTheFullPackage) {
  const std::string patch = patchFileName(newVersion, oldVersion);
  struct Row {
    const char* name;
    bool builtin;
    std::function<void()> arrange;
    std::vector<std::string> why;  // the starts of the lines logged
    const char* last;              // the last file fetched
  } rows[] = {
      {"the patch is missing", false, [&] { fsys::remove(standIn().files / patch); },
       {"差分更新未完成，改为下载更新条目: " + patch + ": HTTP 404"}, "entries/"},
      {"the patch holds other bytes", false, [&] { standIn().put(patch, std::string(sizeOf(patch), 'x')); },
       {"差分更新未完成，改为下载更新条目: 资源包校验失败"}, "entries/"},
      {"patch and index both fail", false, [&] {
         fsys::remove(standIn().files / patch);
         fsys::remove(standIn().files / indexFileName(newVersion));
       }, {"差分更新未完成，改为下载更新条目: ", "增量更新未完成，改为下载完整资源包: "}, ".zip.xz"},
      {"a built-in file changed since the build", true, [] {
         put(builtinDir() / "pages/p1.html", "<p>PAGE 1");
       }, {"差分更新未完成，改为下载完整资源包: 内置站点无法重建"}, ".zip.xz"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    if (row.builtin) serveBuiltin();
    const std::string kept = readFile(builtinDir() / "pages/p1.html");
    row.arrange();
    LogCapture log;
    const std::string stream = checkAndInstall(newVersion).second;
    put(builtinDir() / "pages/p1.html", kept);
    EXPECT_NE(stream.find("\"phase\":\"done\""), std::string::npos) << stream;
    EXPECT_EQ(readFile(installed()), unxz(out(std::string(newVersion) + ".zip.xz")));
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), row.why.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(row.why[i], 0), 0u) << lines[i];
    const std::string last = fetched().back();
    EXPECT_NE(last.find(row.last), std::string::npos) << last;
    EXPECT_FALSE(hasWorkDir(cache()));
    EXPECT_EQ(reader_->version(), newVersion);
  }
}

}  // namespace
}  // namespace docupdate
