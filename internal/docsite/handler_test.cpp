#include "internal/docsite/handler.hpp"

#include "tests/support/live_server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace docsite {
namespace {

namespace fsys = std::filesystem;

std::shared_ptr<const dz::mime::TypeTable> types() { return std::make_shared<const dz::mime::TypeTable>(); }

// Writes the test archive with Python's zipfile: stored entries, one entry whose DOS date and time
// are all zero, one with a corrupted byte (its checksum fails), one whose name holds a NUL byte, and
// directories implied by names.
std::string makeArchive(const fsys::path& dir) {
  fsys::path zipPath = dir / "site.zip";
  // The odd entries are made by patching bytes after the archive is written. Each patch keeps the
  // length, so the offsets and name lengths in the records stay valid: the "_" in the crafted name
  // becomes a single NUL, and the first byte of broken.txt is inverted, which only the checksum
  // can reveal. Entries must be stored, not compressed, for that text to be found in the raw file.
  // The C++ raw literal leaves the backslashes for Python to read.
  std::string script = R"PY(
import sys, zipfile, struct
path = sys.argv[1]
files = {
  "index.html": b"<!doctype html><title>home</title>",
  "guide.html": b"<p>guide",
  "guide/index.html": b"<p>guide index",
  "only/index.html": b"<p>only index",
  "dironly/sub/x.txt": b"x",
  "b.html": b"<p>b",
  "assets/app.js": b"console.log(1)",
  "zero.txt": b"zero time",
  "broken.txt": b"this entry is corrupted",
  "img/logo.png": b"\x89PNG\r\n\x1a\n",
  "img/logo.png_.html": b"<p>a name with a NUL",
}
with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
  for name, data in files.items():
    info = zipfile.ZipInfo(name, date_time=(2024, 5, 6, 7, 8, 10))
    info.external_attr = 0o100644 << 16
    info.create_system = 3
    z.writestr(info, data)
raw = bytearray(open(path, "rb").read())
# Zero the DOS time and date of zero.txt in its central directory record.
i = 0
while True:
  i = raw.find(b"PK\x01\x02", i)
  if i < 0: break
  nlen = struct.unpack_from("<H", raw, i + 28)[0]
  if raw[i+46:i+46+nlen] == b"zero.txt":
    struct.pack_into("<HH", raw, i + 12, 0, 0)
  i += 4
# Flip one data byte of broken.txt.
j = raw.find(b"this entry is corrupted")
raw[j] ^= 0xff
# A crafted name with a NUL byte in it, in both the local and the central record.
raw = raw.replace(b"img/logo.png_.html", b"img/logo.png\x00.html")
open(path, "wb").write(bytes(raw))
)PY";
  fsys::path py = dir / "make.py";
  // The unnamed stream is flushed and closed at the end of this statement, so Python finds the
  // whole script.
  std::ofstream(py) << script;
  std::string cmd = "python3 " + py.string() + " " + zipPath.string();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return a string. If the script fails, opening the archive reports it next.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return zipPath.string();
}

class ArchiveSite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = new fsys::path(fsys::temp_directory_path() / ("dz-archive-" + std::to_string(::getpid())));
    fsys::create_directories(*dir_);
    auto archive = dz::zip::Archive::open(makeArchive(*dir_));
    ASSERT_TRUE(archive) << archive.error().message();
    view_ = new View(*archive);
  }
  static void TearDownTestSuite() {
    // The suite's reference to the archive is dropped before the directory that holds its file is
    // removed. If the archive never opened, the pointer is still null and deleting it does
    // nothing.
    delete view_;
    fsys::remove_all(*dir_);
    delete dir_;
  }
  static fsys::path* dir_;
  static View* view_;
};
fsys::path* ArchiveSite::dir_ = nullptr;
View* ArchiveSite::view_ = nullptr;

TEST_F(ArchiveSite, ResolvesLikeTheDirectorySite) {
  dztest::LiveServer srv(Handler(*view_, "index.html", types()));
  // The bodies show the order of the candidates: "/guide" gives guide.html although
  // guide/index.html exists too, and "/only" reaches only/index.html because there is no
  // only.html. The cache column follows the file served, not the path asked for, so a path that
  // falls back to the entry gets the entry's "no-cache".
  struct Case {
    const char* target;
    const char* body;
    const char* cache;
  } cases[] = {
      {"/", "<!doctype html><title>home</title>", "no-cache"},
      {"/index.html", "<!doctype html><title>home</title>", "no-cache"},  // no redirect here
      {"/guide", "<p>guide", "no-cache"},
      {"/guide/index.html", "<p>guide index", "no-cache"},
      {"/only", "<p>only index", "no-cache"},
      {"/dironly", "<!doctype html><title>home</title>", "no-cache"},  // a directory is never served
      {"/a/../b", "<p>b", "no-cache"},  // served by its cleaned name, no 400
      {"/en/guide/assets/app.js", "console.log(1)", "public, max-age=31536000, immutable"},
      {"/broken.txt", "<!doctype html><title>home</title>", "no-cache"},  // checksum fails: passed over
      // A name with a NUL names no file, not even an entry stored under that very name.
      {"/img/logo.png%00.html", "<!doctype html><title>home</title>", "no-cache"},
      {"/img/logo.png%00", "<!doctype html><title>home</title>", "no-cache"},
      {"/img/logo.png", "\x89PNG\r\n\x1a\n", "public, max-age=31536000, immutable"},
  };
  for (const auto& c : cases) {
    dztest::Reply r = dztest::get(srv.port(), c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("cache-control"), c.cache) << c.target;
  }
  // The dots sit inside a name here, so cleaning leaves them and the path is refused. "/a/../b"
  // above cleans to "b", which has none.
  dztest::Reply bad = dztest::get(srv.port(), "/a..b.js");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid path\n");
}

TEST_F(ArchiveSite, HeadersFromTheArchive) {
  dztest::LiveServer srv(Handler(*view_, "index.html", types()));
  dztest::Reply r = dztest::get(srv.port(), "/guide");
  EXPECT_EQ(r.header("last-modified"), "Mon, 06 May 2024 07:08:10 GMT");
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  // "<p>guide" is 8 bytes long.
  EXPECT_EQ(r.header("content-length"), "8");
  EXPECT_EQ(r.header("accept-ranges"), "bytes");
  dztest::Reply zero = dztest::get(srv.port(), "/zero.txt");
  EXPECT_EQ(zero.body, "zero time");
  // A DOS date of zero means year 1980, month 0, day 0. Month 0 counts back to December 1979, and
  // day 0 of that to 30 November.
  EXPECT_EQ(zero.header("last-modified"), "Fri, 30 Nov 1979 00:00:00 GMT");
  dztest::Reply head = dztest::get(srv.port(), "/guide", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "8");
  EXPECT_EQ(head.body, "");
  // Both ends of a byte range are included, so 0-3 asks for four bytes.
  dztest::Reply range = dztest::get(srv.port(), "/zero.txt", "Range: bytes=0-3\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "zero");
}

TEST_F(ArchiveSite, AnOuterEtagMakesEverythingRevalidate) {
  dz::http::Handler inner = Handler(*view_, "index.html", types());
  dztest::LiveServer srv([inner](dz::http::ResponseWriter& w, dz::http::Request& r) {
    // The tag has to be set before the inner handler runs, since that chooses the cache policy
    // from the headers and sends the reply. Without a tag this same file is served as immutable.
    w.header().set("ETag", "\"docs-20990101000000\"");
    inner(w, r);
  });
  dztest::Reply r = dztest::get(srv.port(), "/assets/app.js");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.header("etag"), "\"docs-20990101000000\"");
  dztest::Reply again = dztest::get(srv.port(), "/assets/app.js", "If-None-Match: \"docs-20990101000000\"\r\n");
  // Archive files are found with their descriptor already set, so this 304 comes from serveContent
  // and not from the shortcut for unopened files.
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.header("etag"), "\"docs-20990101000000\"");
  EXPECT_FALSE(again.has("last-modified"));
}

TEST_F(ArchiveSite, AnEntryThatCannotBeServedGivesAnEmptyReply) {
  // The entry name is used unchanged, so "./index.html" and "/index.html" do not match the stored
  // "index.html", and "dironly" exists only as a directory. In each case entry() finds nothing and
  // the handler returns without writing.
  for (const char* entry : {"missing.html", "./index.html", "/index.html", "dironly"}) {
    dztest::LiveServer srv(Handler(*view_, entry, types()));
    dztest::Reply r = dztest::get(srv.port(), "/nothing/here");
    EXPECT_EQ(r.status, 200) << entry;
    EXPECT_EQ(r.body, "") << entry;
    EXPECT_EQ(r.header("content-length"), "0") << entry;
    EXPECT_FALSE(r.has("content-type")) << entry;
    EXPECT_TRUE(r.has("date")) << entry;
  }
}

// ---- The directory view ----

class DirectorySite : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array, and root_ can only be
    // set after the call.
    char tmpl[] = "/tmp/dz-dirsite-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    write("index.html", "<!doctype html><title>home</title>");
    write("notes", "<!DOCTYPE html>\n<p>x");
    write("file.txt", "x");
    fsys::create_directory(root_ / "sub");
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the
    // request.
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
  }
  void TearDown() override {
    std::error_code ec;
    // Only one test makes secret.txt. The error_code keeps its absence in the others from
    // throwing.
    fsys::permissions(root_ / "secret.txt", fsys::perms::owner_all, ec);
    fsys::remove_all(root_, ec);
  }
  void write(const std::string& name, const std::string& data) { std::ofstream(root_ / name, std::ios::binary) << data; }
  dz::http::Handler handler(const std::string& index = "index.html") {
    auto view = openDirectoryView(root_.string(), index);
    EXPECT_TRUE(view) << view.error().message();
    return siteHandler(std::move(*view), types());
  }
  fsys::path root_;
};

// The iterator's own descriptor is counted too, but equally in every call, so comparisons between
// two counts hold. It reads /proc, so it needs Linux.
std::size_t openFds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fsys::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(DirectorySite, NamesThatArePassedOverAndNamesThatAreAnswered) {
  // A clean URL's name.html and name/index.html are opened at once rather than stat'ed first: a
  // directory or a FIFO found that way is treated the same.
  fsys::create_directory(root_ / "dir.html");
  fsys::create_directory(root_ / "sub.d");
  ASSERT_EQ(::mkfifo((root_ / "pipe.html").c_str(), 0644), 0);
  dztest::LiveServer srv(handler());
  (void)dztest::get(srv.port(), "/");  // the server's own descriptors are open from here on
  const std::size_t fdsBefore = openFds();
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/notes", 200, "<!DOCTYPE html>\n<p>x"},  // no extension: sniffed, below
      {"/missing.txt", 200, "<!doctype html><title>home</title>"},
      {"/file.txt/below", 200, "<!doctype html><title>home</title>"},  // ENOTDIR: passed over
      {"/sub", 200, "<!doctype html><title>home</title>"},  // a directory is passed over
      {"/fifo", 404, "404 page not found\n"},  // there, but neither blocks nor serves
      {"/dir", 200, "<!doctype html><title>home</title>"},      // dir.html, a directory: passed over
      {"/sub.d", 200, "<!doctype html><title>home</title>"},    // sub.d/index.html is missing
      {"/pipe", 404, "404 page not found\n"},                   // pipe.html, a FIFO
      {"/file.txt.html/x", 200, "<!doctype html><title>home</title>"},  // missing: passed over
  };
  for (const auto& c : cases) {
    dztest::Reply r = dztest::get(srv.port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  EXPECT_EQ(dztest::get(srv.port(), "/notes").header("content-type"), "text/html; charset=utf-8");
  // Every file opened for a request is closed after it. The server's loops serve while the last of
  // them are still starting, and one run under the sanitizers saw one descriptor more at a single
  // look: count once the descriptors have settled.
  for (int i = 0; i < 200 && openFds() > fdsBefore; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(openFds(), fdsBefore);
}

TEST_F(DirectorySite, AnEntryThatCannotBeServedIs404) {
  // The reply still carries the cache policy of the entry's name.
  const std::pair<const char*, const char*> cases[] = {
      {"missing.html", "no-cache"}, {"sub", "public, max-age=31536000, immutable"}, {"fifo", "public, max-age=31536000, immutable"}};
  // entry() reports a directory or a FIFO as failed, not as none, so the handler answers 404
  // instead of leaving the reply empty. The cache policy is applied before the error is written,
  // which is why it shows here.
  for (const auto& [index, cache] : cases) {
    dztest::LiveServer srv(handler(index));
    dztest::Reply r = dztest::get(srv.port(), "/nothing/here");
    EXPECT_EQ(r.status, 404) << index;
    EXPECT_EQ(r.body, "404 page not found\n") << index;
    EXPECT_EQ(r.header("cache-control"), cache) << index;
  }
}

TEST_F(DirectorySite, AnUnreadableFileIs403) {
  write("secret.txt", "x");
  ASSERT_EQ(::chmod((root_ / "secret.txt").c_str(), 0), 0);
  // Returns a bool instead of using EXPECT, because it may run in a forked child whose test
  // failures would not reach the parent. The server is started inside it for the same case: fork
  // copies only the calling thread, so a server started earlier would have no threads in the
  // child.
  auto check = [&] {
    dztest::LiveServer srv(handler());
    // A revalidation too: what the file's metadata says does not hide that it cannot be read.
    for (const char* extra : {"", "If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n"}) {
      // The date in 9999 makes the file count as unmodified, but openable() then says no, so the
      // handler goes on to the open, which fails with the 403.
      dztest::Reply r = dztest::get(srv.port(), "/secret.txt", extra);
      if (r.status != 403 || r.body != "403 Forbidden\n") return false;
    }
    return true;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  // Root reads every file, so the check runs in a child that gave up root, for whom the site's
  // directory (made 0700) must be open.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, as a process that has given up root may no longer change it. The child
    // leaves through _exit, so it runs neither the fixture's TearDown nor the parent's exit
    // handlers. Status 2 means that root could not be dropped, 1 that the check failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status, so this must hold before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop root";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DirectoryView, AMissingDirectoryIsAnError) {
  // The directory is opened when the view is made, so a wrong path shows up here and not at the
  // first request.
  auto view = openDirectoryView("/nonexistent-dz-site", "index.html");
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().message(), "open /nonexistent-dz-site: no such file or directory");
}

}  // namespace
}  // namespace docsite
