// The content store: Wrap, the cache scan, the archive rules of openSite and the serving branch.
#include "internal/docupdate/test_support.hpp"
#include "internal/docupdate/update.hpp"

#include "tests/support/live_server.hpp"
#include "tests/support/scoped_env.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <map>
#include <thread>

namespace docupdate {
namespace {

using namespace docupdate::testing;

// Drives the content store against temporary cache folders and checks what a caller can observe:
// the body and ETag served, the names left in the folder, the lines logged. A version comes from
// an archive's file name, not from its contents, so the scan tests build a few template archives
// once and copy them under the names a case needs. The usual order is to fill the folder,
// construct the reader, call loadNewest, then serve a request. The archive rules are tested apart
// through openSite and entryProblem, and the last two tests change the served archive while
// requests are running.
int openFds() {
  int n = 0;
  // The listing also holds ".", ".." and the descriptor of this directory stream, so a single
  // count means little; compare the results of two calls.
  DIR* d = ::opendir("/proc/self/fd");
  while (d && ::readdir(d)) ++n;
  if (d) ::closedir(d);
  return n;
}

// Wrap returns the handler it was given before it looks for any folder, so even a path under the
// control prefix reaches the built-in site and no ETag is added.
TEST(Wrap, LeavesTheHandlerAloneForAVersionThatIsNotAContentVersion) {
  TempDir cache;
  dztest::ScopedEnv env;
  env.set("XDG_CACHE_HOME", cache.str());
  LogCapture log;
  // In turn 13 digits, 13 digits and a letter, nothing, and 15 digits; the pattern takes exactly
  // 14 digits.
  for (const char* version : {"2026111822545", "2026111822545a", "", "202611182254530"}) {
    dz::http::Handler h = Wrap(version, builtinSite(), archiveSite());
    for (const char* path : {"/", "/__tavrin_docs_update/check"}) {
      dz::http::Recorder w = serve(h, path);
      EXPECT_EQ(w.body, std::string("builtin ") + path) << version;
      EXPECT_FALSE(w.sentHeader().has("ETag")) << version;
    }
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(Wrap, WithoutAHomeDirectoryLogsOnceAndServesUnwrapped) {
  dztest::ScopedEnv env;
  env.unset("HOME");
  env.unset("XDG_CACHE_HOME");
  LogCapture log;
  dz::http::Handler h = Wrap(buildVersion, builtinSite(), archiveSite());
  // One line, because Wrap returns at the missing cache directory and does not go on to look for
  // the config directory.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"neither $XDG_CACHE_HOME nor $HOME are defined"});
  dz::http::Recorder w = serve(h, "/__tavrin_docs_update/check");
  EXPECT_EQ(w.body, "builtin /__tavrin_docs_update/check");
  EXPECT_FALSE(w.sentHeader().has("ETag"));
}

// Through a real server: the cache under $XDG_CACHE_HOME, the ETag on every site reply, and the
// prefix without its slash served as a site path.
TEST(Wrap, ServesTheNewestArchiveFromTheUserCache) {
  TempDir cache;
  dztest::ScopedEnv env;
  env.set("XDG_CACHE_HOME", cache.str());
  // Must follow the path Wrap builds: the user cache directory, its data folder, then content-v1.
  // An archive placed elsewhere would not be found and the built-in site would still answer.
  const fsys::path root = cache.path() / "Tavrin" / "OfflineDocs" / "content-v1";
  {
    // Empty cache folder, then none at all: the built-in site with its version.
    dztest::LiveServer srv(Wrap(buildVersion, builtinSite(), archiveSite()));
    dztest::Reply r = dztest::get(srv.port(), "/__tavrin_docs_update");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "builtin /__tavrin_docs_update");
    EXPECT_EQ(r.header("etag"), "\"docs-20261118225453\"");
  }
  fsys::create_directories(root);
  // Wrap scans once, while it builds the handler, so the archive has to be in place before the
  // second Wrap; a server already running would not pick it up.
  makeSiteZip(root, "20270101000000.zip", "A");
  dztest::LiveServer srv(Wrap(buildVersion, builtinSite(), archiveSite()));
  for (const char* target : {"/", "/__tavrin_docs_update", "/docs/handbook/"}) {
    dztest::Reply r = dztest::get(srv.port(), target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("etag"), "\"docs-20270101000000\"") << target;
    EXPECT_EQ(r.header("cache-control"), "no-cache") << target;
  }
  EXPECT_EQ(dztest::get(srv.port(), "/").body, "<p>home A");
  EXPECT_EQ(dztest::get(srv.port(), "/docs/handbook/").body, "<p>handbook A");
  // The tag is answered as the site's own: a matching If-None-Match gets 304.
  EXPECT_EQ(dztest::get(srv.port(), "/", "If-None-Match: \"docs-20270101000000\"\r\n").status, 304);
}

// Scans over prepared caches. The archives are made once and copied under the names of each case.
class Scan : public ::testing::Test {
 protected:
  // Runs once for the suite, since building archives is slow next to copying them.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::vector<ZipLayout> layouts;
    for (const char* tag : {"A", "B", "C", "built"}) layouts.push_back({(*dir_) / tag, siteEntries(tag)});
    std::vector<ZipEntry> broken = siteEntries("broken");
    // Still a well-formed zip, but its first entry is compressed, so it opens as an archive and
    // then fails the store's own rule for entries.
    broken[0].deflate = true;
    layouts.push_back({(*dir_) / "broken", broken});
    makeZips(layouts, dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Path of a template. Tests copy it into their own folder, because a scan deletes the archives
  // it finds outdated.
  static std::string archive(const std::string& tag) { return (*dir_) / tag; }
  // Static because the suite hooks are static and GoogleTest makes a new fixture object for each
  // test; a pointer, so that the folder lives just from set-up to tear-down.
  static TempDir* dir_;
};
TempDir* Scan::dir_ = nullptr;

// The scan goes from newest to oldest and compares each archive with what is served at that
// moment: lower is deleted, equal is left unopened, higher is opened. With 2025, 2027 and a broken
// 2028, the 2028 archive fails, is logged and stays; 2027 is then served; 2025 is now below it and
// goes. An archive named after the built-in version stays while that version is served and goes
// once 2027 is.
TEST_F(Scan, PicksTheNewestAcceptableArchiveAndClearsTheRest) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> cache;  // file name → template archive ("" for a text file)
    const char* body;                          // served at "/"
    const char* version;
    // Compared element by element with the folder's listing, so the names must stand in sorted
    // order: "." sorts before digits, and "20270101000000.ZIP" before "2027010100000x.zip".
    std::vector<std::string> left;
    std::vector<std::string> logged;
  } cases[] = {
      {"empty cache", {}, "builtin /", buildVersion, {}, {}},
      {"archive named after the built-in version, alone",
       {{"20261118225453.zip", "built"}}, "builtin /", buildVersion, {"20261118225453.zip"}, {}},
      {"newer archive and one named after the built-in version",
       {{"20261118225453.zip", "built"}, {"20270101000000.zip", "A"}},
       "<p>home A", "20270101000000", {"20270101000000.zip"}, {}},
      {"two newer archives",
       {{"20270101000000.zip", "A"}, {"20270202000000.zip", "B"}},
       "<p>home B", "20270202000000", {"20270202000000.zip"}, {}},
      {"archives older than the built-in site",
       {{"20200101000000.zip", "A"}, {"20261118225452.zip", "B"}}, "builtin /", buildVersion, {}, {}},
      {"newest archive broken",
       {{"20250101000000.zip", "C"}, {"20270101000000.zip", "A"}, {"20280101000000.zip", "broken"}},
       "<p>home A", "20270101000000", {"20270101000000.zip", "20280101000000.zip"},
       {"忽略无法读取的文档资源 20280101000000: 资源条目格式无效"}},
      {"a broken file that is not a zip",
       {{"20270101000000.zip", "A"}, {"20280101000000.zip", ""}}, "<p>home A", "20270101000000",
       {"20270101000000.zip", "20280101000000.zip"},
       {"忽略无法读取的文档资源 20280101000000: zip: not a valid zip file"}},
      {"names that are not archives",
       {{"20270101000000.ZIP", "A"}, {"2027010100000x.zip", "B"}, {"20270101000000.zip.xz", "C"},
        {".zip", "A"}, {"latest.json", ""}},
       "builtin /", buildVersion,
       {".zip", "20270101000000.ZIP", "20270101000000.zip.xz", "2027010100000x.zip", "latest.json"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const auto& [name, from] : c.cache) {
      if (from.empty()) {
        writeFile(root / name, "not an archive");
      } else {
        fsys::copy_file(archive(from), root / name);
      }
    }
    LogCapture log;
    // The scan works from the folder alone, so the update address is not contacted here.
    reader rd(root.str(), "https://127.0.0.1:9/", archiveSite(), buildVersion, builtinSite());
    rd.loadNewest();
    dz::http::Recorder w = serve(rd, "/");
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.sentHeader().value("ETag"), "\"docs-" + std::string(c.version) + "\"");
    EXPECT_EQ(rd.version(), c.version);
    EXPECT_EQ(listDir(root.path()), c.left);
    EXPECT_EQ(log.lines(), c.logged);
  }
}

// A failed archive is neither deleted nor noted anywhere, so the next scan opens it again and logs
// the same line.
TEST_F(Scan, ABrokenNewerArchiveIsLoggedAtEveryScan) {
  TempDir root;
  fsys::copy_file(archive("A"), root / "20270101000000.zip");
  fsys::copy_file(archive("broken"), root / "20280101000000.zip");
  LogCapture log;
  reader rd(root.str(), "https://127.0.0.1:9/", archiveSite(), buildVersion, builtinSite());
  rd.loadNewest();
  rd.loadNewest();
  const std::string line = "忽略无法读取的文档资源 20280101000000: 资源条目格式无效";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line}));
  EXPECT_EQ(rd.version(), "20270101000000");
  // A later, valid archive replaces the served one; the broken one below it goes.
  fsys::copy_file(archive("B"), root / "20290101000000.zip");
  // The 2029 archive is taken first and becomes the served one; 2028 and 2027 are then both below
  // it and are deleted without being opened.
  rd.loadNewest();
  EXPECT_EQ(serve(rd, "/").body, "<p>home B");
  EXPECT_EQ(listDir(root.path()), std::vector<std::string>{"20290101000000.zip"});
}

TEST_F(Scan, ClearsOnlyStaleWorkDirectories) {
  TempDir root;
  auto workDir = [&](const std::string& name, std::chrono::seconds age) {
    fsys::create_directories(root.path() / name);
    writeFile(root / (name + "/download.xz"), "partial");
    setAge(root / (name + "/download.xz"), age);
    // Has to come last: creating the file inside sets the directory's modification time to now,
    // and the scan judges the directory by that time.
    setAge(root / name, age);
  };
  // These directories have no lock file, so age alone decides: 23 hours is within the limit of 24
  // and stays, 25 is past it and goes.
  workDir(".update-1", std::chrono::hours(23));
  workDir(".update-2", std::chrono::hours(25));
  workDir(".update-", std::chrono::hours(25));  // the bare prefix is 8 bytes: still a work directory
  // One letter short of the prefix, so the scan does not take it for its own and leaves it, old as
  // it is.
  workDir(".updat-3", std::chrono::hours(25));
  writeFile(root / ".update-4", "a file, not a work directory");
  setAge(root / ".update-4", std::chrono::hours(25));
  // A directory named like an archive is neither deleted nor opened.
  workDir("20200101000000.zip", std::chrono::hours(25));
  // Its name is above the built-in version, so it would be tried as an archive if the scan did not
  // skip directories first.
  workDir("20270101000000.zip", std::chrono::hours(25));

  reader rd(root.str(), "https://127.0.0.1:9/", archiveSite(), buildVersion, builtinSite());
  rd.loadNewest();
  EXPECT_EQ(listDir(root.path()),
            (std::vector<std::string>{".updat-3", ".update-1", ".update-4", "20200101000000.zip", "20270101000000.zip"}));
  EXPECT_EQ(rd.version(), buildVersion);
}

// A work directory or partial download whose lock can be taken belongs to no live install and goes
// at once, whatever its age; one whose lock is held stays; one without a lock file falls back on
// the 24-hour rule. Partial downloads go once the served version reaches theirs.
TEST_F(Scan, RemovesWhatNoLiveInstallHolds) {
  TempDir root;
  const std::string digest(64, 'a');
  auto dir = [&](const std::string& name, const char* lock) {
    fsys::create_directories(root.path() / name);
    writeFile(root / (name + "/download.xz"), "partial");
    // A null name makes no lock file at all; any other name is created as an empty file, which may
    // or may not be the one the scan looks for.
    if (lock != nullptr) writeFile(root / (name + "/" + lock), "");
  };
  dir(".update-1", "lock");   // its install was killed
  dir(".update-2", "lock");   // held below, as by a live install
  dir(".update-3", nullptr);  // no lock: young, so it stays
  dir(".update-4", nullptr);
  // Set after the files are written, since adding them renews the directory's time.
  setAge(root / ".update-4", std::chrono::hours(25));
  // The scan finds no file under the lock's final name and falls back on age; the directory is
  // new, so it stays.
  dir(".update-5", ".lock-77");  // died before its lock got its name
  const std::string older = ".partial-20200101000000-" + digest;  // below the served version
  // Equal to the served version, which is enough to be removed: the scan drops partial downloads
  // up to and including what is served.
  const std::string served = std::string(".partial-") + buildVersion + "-" + digest;
  const std::string newer = ".partial-20270101000000-" + digest;
  const std::string heldOlder = ".partial-20200101000001-" + digest;
  // One hex digit short of the 64 a digest has, so the name is not recognised and the directory
  // survives every cleaning below.
  const std::string odd = ".partial-20200101000000-" + std::string(63, 'a');  // not a partial download's name
  for (const std::string& n : {older, served, newer, heldOlder, odd}) dir(n, "lock");

  // The scan opens the same lock file again within this process and must be refused, so the test
  // relies on the lock belonging to the open file and not to the process.
  auto heldWork = dz::fs::openRead(root / ".update-2/lock");
  auto heldPartial = dz::fs::openRead(root / (heldOlder + "/lock"));
  ASSERT_TRUE(heldWork && heldPartial);
  ASSERT_TRUE(heldWork->tryLock(dz::fs::LockMode::exclusive).value());
  ASSERT_TRUE(heldPartial->tryLock(dz::fs::LockMode::exclusive).value());

  reader rd(root.str(), "https://127.0.0.1:9/", archiveSite(), buildVersion, builtinSite());
  rd.loadNewest();
  // Gone are .update-1 (lock free), .update-4 (no lock, 25 hours old), and the older and served
  // partials (locks free). The newer partial stays although its lock is free too, as it may still
  // be installed.
  std::vector<std::string> expected = {odd, heldOlder, newer, ".update-2", ".update-3", ".update-5"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listDir(root.path()), expected);

  // Before an install: work directories as above, and every partial download but the one kept.
  ASSERT_TRUE(heldWork->close());
  clearLeftovers(root.str(), newer);
  expected = {odd, heldOlder, newer, ".update-3", ".update-5"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listDir(root.path()), expected);
  ASSERT_TRUE(heldPartial->close());
  clearLeftovers(root.str(), "");
  // What stays with no lock held: the unrecognised name, and two directories without a usable lock
  // that are younger than 24 hours.
  expected = {odd, ".update-3", ".update-5"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listDir(root.path()), expected);
}

// loadNewest returns as soon as the folder cannot be listed, whether a file stands in its place or
// nothing does, and the site given to the constructor stays in service.
TEST_F(Scan, AnUnreadableCacheChangesNothing) {
  TempDir parent;
  const std::string rootFile = parent / "content-v1";
  writeFile(rootFile, "not a directory");
  reader rd(rootFile, "https://127.0.0.1:9/", archiveSite(), buildVersion, builtinSite());
  rd.loadNewest();
  EXPECT_EQ(rd.version(), buildVersion);
  reader missing(parent / "absent", "https://127.0.0.1:9/", archiveSite(), buildVersion, builtinSite());
  missing.loadNewest();
  EXPECT_EQ(serve(missing, "/").sentHeader().value("ETag"), "\"docs-20261118225453\"");
}

// The archive rules, one archive per row; all of them are written by Python at once.
TEST(OpenSite, AcceptsOnlyContentArchives) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    // Number of filler entries added to those listed. The site itself has four, so 100000 - 4
    // gives exactly the highest count accepted.
    int fill;
    const char* problem;  // "" when the archive is accepted
  };
  // Builds the standard site, without entry `drop` if given, plus `extra` at the end. The default
  // of 99 lies past the last entry, so nothing is dropped.
  auto site = [](std::vector<ZipEntry> extra, std::size_t drop = 99) {
    std::vector<ZipEntry> e = siteEntries("x");
    if (drop < e.size()) e.erase(e.begin() + static_cast<std::ptrdiff_t>(drop));
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  // The entry is present but has no bytes; openSite treats a required file of size 0 like a
  // missing one.
  std::vector<ZipEntry> emptyUpdates = siteEntries("x");
  emptyUpdates[3].data.clear();
  // Lacks entries 0 and 2, the home page and the search index. The check stops at the first
  // missing name, so the message speaks of the home page alone.
  std::vector<ZipEntry> neither = {siteEntries("x")[1], siteEntries("x")[3]};
  std::vector<ZipEntry> deflatedFirst = siteEntries("x");
  deflatedFirst[0].deflate = true;
  // The rows also fix the order of the checks: the entry count comes before the entry rules, so
  // 100001 entries with one deflated report the count, and the entry rules come before the
  // required files, so a linked search index is an invalid entry and not a missing file. Limits
  // are inclusive: 134217728 bytes is 128 × 1024 × 1024 and passes, one byte more fails.
  std::vector<Case> cases = {
      {"a site", site({}), 0, ""},
      {"the root name", site({{.name = "."}}), 0, ""},
      {"a deflated site file", deflatedFirst, 0, "资源条目格式无效"},
      {"a deflated extra file", site({{.name = "a.txt", .data = "aaaaaaaa", .deflate = true}}), 0, "资源条目格式无效"},
      {"a directory entry", site({{.name = "docs/", .mode = 040755}}), 0, "资源条目格式无效"},
      {"a directory entry without a slash", site({{.name = "img", .mode = 040755}}), 0, "资源条目格式无效"},
      {"a symbolic link", site({{.name = "link.html", .data = "index.html", .mode = 0120777}}), 0, "资源条目格式无效"},
      {"a named pipe", site({{.name = "fifo", .mode = 010644}}), 0, "资源条目格式无效"},
      {"a parent element", site({{.name = "a/../b.html", .data = "b"}}), 0, "资源条目格式无效"},
      {"an empty element", site({{.name = "a//b.html", .data = "b"}}), 0, "资源条目格式无效"},
      {"a leading slash", site({{.name = "/b.html", .data = "b"}}), 0, "资源条目格式无效"},
      {"an entry of 128 MiB", site({{.name = "big.bin", .zeros = 134217728}}), 0, ""},
      {"an entry of 128 MiB and one byte", site({{.name = "big.bin", .zeros = 134217729}}), 0, "资源条目格式无效"},
      {"100000 entries", site({}), 100000 - 4, ""},
      {"100001 entries", site({}), 100001 - 4, "资源包的条目过多"},
      {"100001 entries, one deflated", site({{.name = "a.txt", .data = "aaaa", .deflate = true}}), 100001 - 5,
       "资源包的条目过多"},
      {"an empty updates page", emptyUpdates, 0, "缺少文档资源 updates/index.html"},
      {"neither home page nor search index", neither, 0, "缺少文档资源 index.html"},
      {"no handbook", site({}, 1), 0, "缺少文档资源 docs/handbook/index.html"},
      {"a handbook that is a folder", site({{.name = "docs/handbook/index.html/x", .data = "x"}}, 1), 0,
       "缺少文档资源 docs/handbook/index.html"},
      {"a search index that is a link", site({{.name = "search-index.json", .data = "x", .mode = 0120777}}, 2), 0,
       "资源条目格式无效"},
  };
  std::vector<ZipLayout> small;
  std::vector<ZipLayout> large;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ZipLayout layout{dir / ("case-" + std::to_string(i) + ".zip"), cases[i].entries, cases[i].fill};
    (cases[i].fill > 0 ? large : small).push_back(layout);
  }
  // The archives of 100000 entries take Python a few seconds each: one process apiece.
  std::vector<std::future<void>> bulk;
  for (const ZipLayout& layout : large) {
    // Copies the layout but refers to `dir`, which must outlive the task; the get() calls below
    // see to that.
    bulk.push_back(std::async(std::launch::async, [&dir, layout] { makeZips({layout}, dir.path()); }));
  }
  makeZips(small, dir.path());
  // Waits for the large archives before they are opened, and passes on any exception a task threw.
  for (auto& f : bulk) f.get();

  // Counted after the tasks have ended, so that none of their descriptors are in the figure the
  // later count is compared with.
  const int fdsBefore = openFds();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto opened = openSite(dir / ("case-" + std::to_string(i) + ".zip"));
    if (*cases[i].problem == 0) {
      // GoogleTest evaluates the streamed message just when the expectation fails, so error() is
      // not called on an archive that opened.
      EXPECT_TRUE(opened) << opened.error().message();
    } else {
      // Asserts rather than expects, because error() is read next.
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), cases[i].problem);
    }
  }
  writeFile(dir / "text.zip", "PK not really");
  auto notZip = openSite(dir / "text.zip");
  ASSERT_FALSE(notZip);
  // Errors from opening the file pass through openSite unchanged, unlike the store's own messages
  // above.
  EXPECT_EQ(notZip.error().message(), "zip: not a valid zip file");
  auto absent = openSite(dir / "absent.zip");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "open " + (dir / "absent.zip") + ": no such file or directory");
  // Nothing stays open after any of them.
  EXPECT_EQ(openFds(), fdsBefore);
}

// The order is method, name, encoding, file type, size. "a/" as a directory breaks several rules:
// with method 8, which is deflate in the zip format, it is reported as compressed, and when
// stored, as an invalid path.
TEST(EntryProblem, NamesTheFirstRuleAnEntryBreaks) {
  EXPECT_EQ(entryProblem("a.html", 0, 0100644, 1), "");
  EXPECT_EQ(entryProblem(".", 0, 0100644, 0), "");
  EXPECT_EQ(entryProblem("a.html", 8, 0100644, 1), "compressed (only stored entries are served)");
  EXPECT_EQ(entryProblem("a/", 8, 040755, 1), "compressed (only stored entries are served)");
  EXPECT_EQ(entryProblem("a/", 0, 040755, 0), "not a valid relative path");
  // A lone lead byte of a two-byte UTF-8 sequence: acceptable as a path, but cut off as text.
  EXPECT_EQ(entryProblem("caf\xc3", 0, 0100644, 0), "not valid UTF-8");
  EXPECT_EQ(entryProblem("café", 0, 0100644, 0), "");
  EXPECT_EQ(entryProblem("a", 0, 040755, 0), "not a regular file");
  EXPECT_EQ(entryProblem("a", 0, 0140644, 0), "not a regular file");
  EXPECT_EQ(entryProblem("a", 0, 0100644, 134217729), "larger than 128 MiB");
  EXPECT_EQ(entryProblem("a", 0, 0100644, 134217728), "");
}

// Requests keep going while the served archive changes: each one is served wholly from the Site
// it started with, whatever the scans do meanwhile.
TEST_F(Scan, RequestsDuringScansSeeOneWholeSite) {
  TempDir root;
  reader rd(root.str(), "https://127.0.0.1:9/", archiveSite(), buildVersion, builtinSite());
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  // One slot per client thread, written by that thread and read after the join, so no lock is
  // needed.
  std::vector<std::string> problems(4);
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      while (!stop) {
        dz::http::Recorder w = serve(rd, "/");
        std::string tag = std::string(w.sentHeader().value("ETag"));
        const std::string& b = w.body;
        // Tag and body must come from the same site. The tag of 2027 with "home B" would mean that
        // the site was swapped between setting the header and running the handler.
        bool ok = (tag == "\"docs-20261118225453\"" && b == "builtin /") ||
                  (tag == "\"docs-20270101000000\"" && b == "<p>home A") ||
                  (tag == "\"docs-20270202000000\"" && b == "<p>home B") ||
                  (tag == "\"docs-20270303000000\"" && b == "<p>home C");
        if (!ok) problems[t] = tag + " " + b;
        ++served;
      }
    });
  }
  // Some requests between the scans, however the clients' threads are scheduled.
  auto someServed = [&] {
    const int from = served.load();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (served.load() < from + 8 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  for (auto [version, tag] : {std::pair{"20270101000000", "A"}, {"20270202000000", "B"}, {"20270303000000", "C"}}) {
    someServed();
    // The copy is complete before the scan starts on this same thread, so the scan cannot meet a
    // half-written archive.
    fsys::copy_file(archive(tag), root / (std::string(version) + ".zip"));
    rd.loadNewest();
    EXPECT_EQ(rd.version(), version);
  }
  someServed();
  // Must be set before the joins, as the clients loop until they see it.
  stop = true;
  for (auto& t : clients) t.join();
  for (const auto& p : problems) EXPECT_EQ(p, "");
  // someServed runs before each of the three scans and once after them: 4 × 8 = 32 requests.
  EXPECT_GE(served.load(), 32);
  EXPECT_EQ(listDir(root.path()), std::vector<std::string>{"20270303000000.zip"});
}

// A client that stops reading a large entry holds neither a scan nor other requests, and it still
// gets every byte of the old archive after a newer one was activated and the old file deleted.
TEST_F(Scan, AStalledReaderOfAnOldArchiveHoldsNothingUp) {
  TempDir root;
  // Far more than the socket buffers are meant to hold, so the server's write blocks once the
  // client stops reading.
  constexpr std::size_t bigSize = 24 << 20;
  const std::string big = randomBytes(bigSize, 42);
  {
    TempDir scratch;
    makeZips({{root / "20270101000000.zip", siteWithNoise(scratch, "old", big)}}, scratch.path());
  }

  reader rd(root.str(), "https://127.0.0.1:9/", archiveSite(), buildVersion, builtinSite());
  rd.loadNewest();
  ASSERT_EQ(rd.version(), "20270101000000");
  // The handler refers to `rd`, which is declared first and therefore outlives the server.
  dztest::LiveServer srv([&rd](dz::http::ResponseWriter& w, dz::http::Request& r) { rd.ServeHTTP(w, r); });

  // The slow client: a small receive buffer, a request, a few bytes read, then nothing.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting, because the receive buffer shapes the window TCP offers from the start
  // of the connection.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(srv.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Connection: close makes the server end the stream after the reply, which is how the final read
  // loop finds its end.
  const std::string req = "GET /assets/noise.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[65536];
  // Receiving part of the reply proves that the request has already taken hold of the old site
  // before the scan replaces it.
  while (got.size() < 1000) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server is now stuck writing

  makeSiteZip(root.path(), "20270202000000.zip", "new");
  auto start = std::chrono::steady_clock::now();
  rd.loadNewest();
  // A scan that waited for the blocked reply would not finish while the client stays silent; two
  // seconds leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(rd.version(), "20270202000000");
  // On Linux a deleted file keeps its data while it is still open or mapped, which lets the
  // stalled reply go on from it.
  EXPECT_EQ(listDir(root.path()), std::vector<std::string>{"20270202000000.zip"});  // the old file is gone

  start = std::chrono::steady_clock::now();
  dztest::Reply fresh = dztest::get(srv.port(), "/");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(fresh.body, "<p>home new");
  EXPECT_EQ(fresh.header("etag"), "\"docs-20270202000000\"");

  // Now read the rest: the old archive's bytes, whole.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Ten seconds of silence ends the loop, and the size check below then fails instead of the
    // test hanging.
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_NE(got.find("ETag: \"docs-20270101000000\""), std::string::npos);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(bigSize)), std::string::npos);
  // Skips the four bytes of the blank line that ends the headers.
  std::string body = got.substr(headEnd + 4);
  EXPECT_EQ(body.size(), bigSize);
  // A plain comparison, so that a mismatch does not print 24 MiB of binary data.
  EXPECT_TRUE(body == big);
}

}  // namespace
}  // namespace docupdate
