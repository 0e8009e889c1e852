// Package download and install against the stand-in update server, and the download meter.
#include "internal/docupdate/test_support.hpp"
#include "internal/docupdate/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>


namespace docupdate {
namespace {

using namespace docupdate::testing;

TEST(DownloadMeter, ReportsTheFirstWriteThenEvery200msAndTheLastByte) {
  auto t = std::chrono::steady_clock::now();
  std::vector<std::int64_t> reports;
  downloadMeter m{0, 100, {}, [&](std::string_view phase, std::int64_t n) -> dz::Result<void> {
                    EXPECT_EQ(phase, "downloading");
                    reports.push_back(n);
                    return {};
                  }, [&] { return t; }};
  struct Step {
    int advanceMs;
    std::size_t bytes;
    std::vector<std::int64_t> reports;  // all reports so far
  } steps[] = {
      {0, 10, {10}},                 // the first write reports at once
      {50, 10, {10}},                // too soon
      {149, 10, {10}},               // 199 ms after the last report
      {1, 10, {10, 40}},             // 200 ms
      {0, 10, {10, 40}},
      {0, 50, {10, 40, 100}},        // completes the total
      {500, 1, {10, 40, 100}},       // past the total: never again
      {500, 1, {10, 40, 100}},
  };
  for (const Step& s : steps) {
    t += std::chrono::milliseconds(s.advanceMs);
    auto n = m.Write(std::string(s.bytes, 'x'));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, s.bytes);
    EXPECT_EQ(reports, s.reports) << "after " << m.received << " bytes";
  }
  EXPECT_EQ(m.received, 102);

  // One write that passes the total reports nothing; a failing report is the write's error.
  reports.clear();
  downloadMeter over{0, 10, {}, [&](std::string_view, std::int64_t n) -> dz::Result<void> {
                       reports.push_back(n);
                       return {};
                     }};
  EXPECT_TRUE(over.Write(std::string(11, 'x')));
  EXPECT_TRUE(reports.empty());
  downloadMeter failing{0, 10, {}, [](std::string_view, std::int64_t) -> dz::Result<void> {
                          return dz::failure("write tcp: broken pipe");
                        }};
  auto n = failing.Write("abc");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "write tcp: broken pipe");
}

constexpr const char* newVersion = "20270101000000";

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::vector<ZipEntry> good = siteWithNoise(*dir_, "new", randomBytes(300000, 7));
    std::vector<ZipEntry> deflated = good;
    deflated.push_back({.name = "assets/app.js", .data = "console.log('deflated');", .deflate = true});
    makeZips({{(*dir_) / "good.zip", good}, {(*dir_) / "deflated.zip", deflated}}, dir_->path());
    xzFile((*dir_) / "good.zip", (*dir_) / "good.zip.xz");
    xzFile((*dir_) / "deflated.zip", (*dir_) / "deflated.zip.xz");
    std::string corrupt = readFile((*dir_) / "good.zip.xz");
    corrupt[corrupt.size() / 2] ^= 0x55;
    writeFile((*dir_) / "corrupt.zip.xz", corrupt);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const std::string& name) { return (*dir_) / name; }
  static std::int64_t unpackedOf(const std::string& zipName) {
    return static_cast<std::int64_t>(fsys::file_size(file(zipName)));
  }

  void SetUp() override {
    standIn().reset();
    reader_ = standIn().makeReader(cache());
  }
  std::string cache() const { return root_ / "content-v1"; }

  // Offers `package` under the new version and returns the release that fits it.
  release offer(const std::string& package, const std::string& zipName = "good.zip") {
    standIn().put(std::string(newVersion) + ".zip.xz", readFile(file(package)));
    return releaseFor(newVersion, file(package), unpackedOf(zipName));
  }

  struct Outcome {
    dz::Result<void> result;
    std::vector<std::pair<std::string, std::int64_t>> reports;
  };
  Outcome run(const release& rel, const dz::Context& ctx = dz::Context()) {
    Outcome o;
    o.result = reader_->install(ctx, [&o](std::string_view phase, std::int64_t n) -> dz::Result<void> {
      o.reports.emplace_back(std::string(phase), n);
      return {};
    }, rel);
    return o;
  }
  bool installed() const { return fsys::exists(fsys::path(cache()) / (std::string(newVersion) + ".zip")); }

  static TempDir* dir_;
  TempDir root_;
  std::unique_ptr<reader> reader_;
};
TempDir* Install::dir_ = nullptr;

TEST_F(Install, PutsTheArchiveInPlace) {
  release rel = offer("good.zip.xz");
  Outcome o = run(rel);
  ASSERT_TRUE(o.result) << o.result.error().message();
  ASSERT_GE(o.reports.size(), 2u);
  EXPECT_EQ(o.reports.front().first, "downloading");
  EXPECT_GT(o.reports.front().second, 0);
  EXPECT_EQ(o.reports[o.reports.size() - 2], std::make_pair(std::string("downloading"), rel.Size));
  EXPECT_EQ(o.reports.back(), std::make_pair(std::string("applying"), rel.Size));

  const std::string final = cache() + "/" + newVersion + ".zip";
  EXPECT_EQ(readFile(final), readFile(file("good.zip")));
  EXPECT_TRUE(openSite(final));
  EXPECT_EQ(listDir(cache()), std::vector<std::string>{std::string(newVersion) + ".zip"});
  EXPECT_EQ(fsys::status(cache()).permissions() & fsys::perms::all, fsys::perms::owner_all);
  // Installing is not activating: the reader still serves the built-in site.
  EXPECT_EQ(reader_->version(), buildVersion);

  // Without a reporter it works the same; the archive already there is replaced.
  auto again = reader_->install(dz::Context(), {}, rel);
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_FALSE(hasWorkDir(cache()));
}

TEST_F(Install, RefusesWhatDoesNotFitTheRelease) {
  struct Row {
    const char* name;
    std::string package;  // file offered as the package ("" for none)
    std::string zip;      // archive inside it, for its unpacked size
    std::function<void(release&)> change;
    std::string fault;
    std::string error;  // the whole message, or its start when it ends in "*"
    bool applying;
  };
  const std::string upper = [] {
    std::string s = releaseFor(newVersion, file("good.zip.xz"), 0).SHA256;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  const std::int64_t goodSize = static_cast<std::int64_t>(fsys::file_size(file("good.zip.xz")));
  std::vector<Row> rows = {
      {"a byte short", "good.zip.xz", "good.zip", [](release& r) { ++r.Size; }, "", "资源包校验失败", false},
      {"a byte too many", "good.zip.xz", "good.zip", [](release& r) { --r.Size; }, "", "资源包校验失败", false},
      // The server would go on for a megabyte, then hang: reading stops one byte past Size.
      {"far too many bytes", "good.zip.xz", "good.zip", nullptr,
       R"({"extra": 1000000, "stall": true, "stall_after": )" + std::to_string(goodSize + 200000) + "}",
       "资源包校验失败", false},
      {"the digest in upper case", "good.zip.xz", "good.zip", [&](release& r) { r.SHA256 = upper; }, "",
       "资源包校验失败", true},
      {"another digest", "good.zip.xz", "good.zip", [](release& r) { r.SHA256[10] = r.SHA256[10] == '0' ? '1' : '0'; },
       "", "资源包校验失败", true},
      {"not xz", "good.zip", "good.zip", nullptr, "", "xz: file format not recognized", true},
      {"corrupt xz", "corrupt.zip.xz", "good.zip", nullptr, "", "xz: *", true},
      {"unpacked one byte short", "good.zip.xz", "good.zip", [](release& r) { --r.Unpacked; }, "", "资源包长度不符", true},
      {"unpacked one byte more", "good.zip.xz", "good.zip", [](release& r) { ++r.Unpacked; }, "", "资源包长度不符", true},
      {"a deflated entry", "deflated.zip.xz", "deflated.zip", nullptr, "", "资源条目格式无效", true},
      {"no package", "", "good.zip", nullptr, "", "20270101000000.zip.xz: HTTP 404", false},
      {"a server error", "good.zip.xz", "good.zip", nullptr, R"({"status": 503})", "20270101000000.zip.xz: HTTP 503",
       false},
      {"a body cut short", "good.zip.xz", "good.zip", nullptr, R"({"short": 1000})", "Get \"*", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    standIn().reset();
    release rel = releaseFor(newVersion, file("good.zip.xz"), unpackedOf(row.zip));
    if (!row.package.empty()) rel = offer(row.package, row.zip);
    if (row.change) row.change(rel);
    if (!row.fault.empty()) standIn().server.setFault(std::string(newVersion) + ".zip.xz", row.fault);

    auto start = std::chrono::steady_clock::now();
    Outcome o = run(rel, dz::Context::withTimeout(dz::Context(), std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(o.result);
    const std::string msg = o.result.error().message();
    if (row.error.back() == '*') {
      EXPECT_EQ(msg.rfind(row.error.substr(0, row.error.size() - 1), 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, row.error);
    }
    bool applying = false;
    for (const auto& [phase, n] : o.reports) {
      EXPECT_LE(n, rel.Size) << phase;
      if (phase == "applying") applying = true;
    }
    EXPECT_EQ(applying, row.applying);
    // Nothing in place, no work directory left; only the cache folder itself was made, and a
    // download that ended early keeps what it received for the next install.
    std::vector<std::string> left = listDir(cache());
    if (row.fault.find("short") != std::string::npos) {
      EXPECT_EQ(left, std::vector<std::string>{partialName(rel)});
    } else {
      EXPECT_EQ(left, std::vector<std::string>{});
    }
    fsys::remove_all(cache());
  }
}

TEST_F(Install, TakesTheFinalNameFromABrokenArchiveButNotFromAFolder) {
  release rel = offer("good.zip.xz");
  const std::string final = cache() + "/" + newVersion + ".zip";
  fsys::create_directories(final);
  writeFile(final + "/index.html", "a folder in the way");
  Outcome o = run(rel);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message().rfind("rename ", 0), 0u) << o.result.error().message();
  EXPECT_NE(o.result.error().message().find(final), std::string::npos) << o.result.error().message();
  EXPECT_TRUE(fsys::is_directory(final));
  EXPECT_FALSE(hasWorkDir(cache()));

  fsys::remove_all(final);
  writeFile(final, "an earlier, broken download");
  o = run(rel);
  ASSERT_TRUE(o.result) << o.result.error().message();
  EXPECT_TRUE(openSite(final));
  EXPECT_EQ(listDir(cache()), std::vector<std::string>{std::string(newVersion) + ".zip"});
}

TEST_F(Install, EndsWithTheReportersErrorOrTheCancellation) {
  release rel = offer("good.zip.xz");
  // The progress stream's client is gone at the first report.
  auto failed = reader_->install(dz::Context(), [](std::string_view, std::int64_t) -> dz::Result<void> {
    return dz::failure("write tcp 127.0.0.1:46173: broken pipe");
  }, rel);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write tcp 127.0.0.1:46173: broken pipe");
  EXPECT_FALSE(hasWorkDir(cache()));

  // Cancelled during a slow download (ten seconds of it at this rate): the read in progress ends.
  standIn().server.setFault(std::string(newVersion) + ".zip.xz", R"({"throttle": 30000})");
  dz::Context ctx = dz::Context::withCancel(dz::Context());
  auto start = std::chrono::steady_clock::now();
  auto cancelled = reader_->install(ctx, [&](std::string_view, std::int64_t) -> dz::Result<void> {
    ctx.cancel();
    return {};
  }, rel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), dz::ErrorKind::canceled) << cancelled.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(listDir(cache()), std::vector<std::string>{partialName(rel)});
}

// Cancelled once the download is complete: decompression runs to its end (a wrong length is still
// found), then the cancellation ends the install before anything is moved into place.
TEST_F(Install, ACancellationDuringDecompressionIsSeenAfterIt) {
  const release rel = offer("good.zip.xz");
  for (bool wrongLength : {false, true}) {
    release r = rel;
    if (wrongLength) ++r.Unpacked;
    dz::Context ctx = dz::Context::withCancel(dz::Context());
    auto result = reader_->install(ctx, [&](std::string_view phase, std::int64_t) -> dz::Result<void> {
      if (phase == "applying") ctx.cancel();
      return {};
    }, r);
    ASSERT_FALSE(result);
    if (wrongLength) {
      EXPECT_EQ(result.error().message(), "资源包长度不符");
    } else {
      EXPECT_EQ(result.error().kind(), dz::ErrorKind::canceled);
      EXPECT_EQ(result.error().message(), "context canceled");
    }
    EXPECT_EQ(listDir(cache()), std::vector<std::string>{});
  }
}

// The fields of `headers` that name a range ("Range: ...", "If-Range: ...").
std::vector<std::string> rangeFields(const std::vector<std::string>& headers) {
  std::vector<std::string> out;
  for (const std::string& h : headers) {
    if (h.rfind("Range: ", 0) == 0 || h.rfind("If-Range: ", 0) == 0) out.push_back(h);
  }
  return out;
}

TEST_F(Install, ResumesWhereAnInterruptedDownloadStopped) {
  const release rel = offer("good.zip.xz");
  const std::string name = std::string(newVersion) + ".zip.xz";
  const std::string partial = cache() + "/" + partialName(rel);
  standIn().server.setFault(name, R"({"short": 100000})");
  Outcome cut = run(rel);
  ASSERT_FALSE(cut.result);
  EXPECT_EQ(listDir(cache()), std::vector<std::string>{partialName(rel)});
  EXPECT_EQ(fsys::file_size(partial + "/package.xz"), 100000u);
  const std::string etag = readFile(partial + "/validator");
  EXPECT_EQ(etag.front(), '"');

  standIn().server.clearFaults();
  Outcome resumed = run(rel);
  ASSERT_TRUE(resumed.result) << resumed.result.error().message();
  EXPECT_EQ(rangeFields(standIn().lastRequestHeaders()),
            (std::vector<std::string>{"Range: bytes=100000-", "If-Range: " + etag}));
  // The progress counts from where the download picked up.
  ASSERT_GE(resumed.reports.size(), 3u);
  EXPECT_EQ(resumed.reports.front(), std::make_pair(std::string("downloading"), std::int64_t{100000}));
  EXPECT_GT(resumed.reports[1].second, 100000);
  EXPECT_EQ(resumed.reports.back(), std::make_pair(std::string("applying"), rel.Size));
  EXPECT_EQ(readFile(cache() + "/" + newVersion + ".zip"), readFile(file("good.zip")));
  EXPECT_EQ(listDir(cache()), std::vector<std::string>{std::string(newVersion) + ".zip"});
}

// The kept bytes count only as the start of the same file: a server that ignores the range, a
// file changed since, or kept bytes without a validator make the download start over.
TEST_F(Install, StartsOverUnlessTheServerSendsTheRestOfTheSameFile) {
  struct Row {
    const char* name;
    std::string first;   // fault of the interrupted download
    std::string second;  // fault of the next one
    bool ranged;         // the next request asks for the rest
    std::string validator = {};  // written over the kept validator, when given
  } rows[] = {
      {"no range support", R"({"short": 100000})", R"({"no_range": true})", true},
      {"a changed file", R"({"short": 100000})", R"({"etag": "\"changed\""})", true},
      {"no validator", R"({"short": 100000, "no_validator": true})", "", false},
      // A kept validator goes out as a header field: one that would add a field is not sent.
      {"a validator with a line break", R"({"short": 100000})", "", false, "\"v\"\r\nX-Injected: 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fsys::remove_all(cache());
    standIn().reset();
    const release rel = offer("good.zip.xz");
    const std::string name = std::string(newVersion) + ".zip.xz";
    standIn().server.setFault(name, row.first);
    ASSERT_FALSE(run(rel).result);
    if (!row.validator.empty()) writeFile(cache() + "/" + partialName(rel) + "/validator", row.validator);
    standIn().server.clearFaults();
    if (!row.second.empty()) standIn().server.setFault(name, row.second);
    Outcome o = run(rel);
    ASSERT_TRUE(o.result) << o.result.error().message();
    EXPECT_EQ(rangeFields(standIn().lastRequestHeaders()).size(), row.ranged ? 2u : 0u);
    EXPECT_EQ(o.reports.front().first, "downloading");
    EXPECT_LT(o.reports.front().second, 100000);  // from the start
    EXPECT_EQ(readFile(cache() + "/" + newVersion + ".zip"), readFile(file("good.zip")));
    EXPECT_EQ(listDir(cache()), std::vector<std::string>{std::string(newVersion) + ".zip"});
  }
}

// Kept bytes that fail the digest go; so do the kept bytes of any other release.
TEST_F(Install, APartialDownloadSurvivesNeitherAFailedCheckNorAnotherRelease) {
  const release rel = offer("good.zip.xz");
  const std::string name = std::string(newVersion) + ".zip.xz";
  const std::string partial = cache() + "/" + partialName(rel);
  standIn().server.setFault(name, R"({"short": 100000})");
  ASSERT_FALSE(run(rel).result);
  standIn().server.clearFaults();
  std::string kept = readFile(partial + "/package.xz");
  kept[5000] ^= 0x20;
  writeFile(partial + "/package.xz", kept);
  Outcome bad = run(rel);
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(bad.result.error().message(), "资源包校验失败");
  EXPECT_EQ(listDir(cache()), std::vector<std::string>{});

  standIn().server.setFault(name, R"({"short": 100000})");
  ASSERT_FALSE(run(rel).result);
  ASSERT_EQ(listDir(cache()), std::vector<std::string>{partialName(rel)});
  release other = rel;
  other.SHA256[0] = other.SHA256[0] == '0' ? '1' : '0';
  ASSERT_FALSE(run(other).result);
  EXPECT_EQ(listDir(cache()), std::vector<std::string>{partialName(other)});
}

TEST_F(Install, AStalledDownloadFailsAtOnceAndKeepsWhatCame) {
  // The limit leaves room for a loaded machine: the headers and the first 100000 bytes must come
  // within it, or the stall is seen before them.
  reader_ = standIn().makeReader(cache(), builtinSite(), dz::httpclient::ClientConfig{.stall = std::chrono::seconds(1)});
  const release rel = offer("good.zip.xz");
  const std::string name = std::string(newVersion) + ".zip.xz";
  standIn().server.setFault(name, R"({"stall": true, "stall_after": 100000})");
  Outcome stalled = run(rel);
  ASSERT_FALSE(stalled.result);
  EXPECT_EQ(stalled.result.error().kind(), dz::ErrorKind::stalled);
  EXPECT_EQ(stalled.result.error().message(),
            "Get \"" + standIn().server.baseUrl() + name + "\": stalled: nothing received for 1s");
  ASSERT_FALSE(stalled.reports.empty());
  EXPECT_EQ(stalled.reports.back(), std::make_pair(std::string("stalled"), std::int64_t{100000}));
  EXPECT_EQ(listDir(cache()), std::vector<std::string>{partialName(rel)});

  // Stalled before the headers, too.
  standIn().server.setFault(name, R"({"delay": 30})");
  EXPECT_EQ(run(rel).result.error().kind(), dz::ErrorKind::stalled);

  standIn().server.clearFaults();
  Outcome resumed = run(rel);
  ASSERT_TRUE(resumed.result) << resumed.result.error().message();
  EXPECT_EQ(resumed.reports.front(), std::make_pair(std::string("downloading"), std::int64_t{100000}));
}

}  // namespace
}  // namespace docupdate
