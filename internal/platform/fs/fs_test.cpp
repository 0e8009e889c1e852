/*
 * Exercises the file-system functions against real files and compares many error messages in full,
 * since their wording is part of the interface. Each FsTest case works below a root directory of
 * its own and sets it up with plain POSIX or standard library calls, or with mkdirAll. Some cases
 * change state of the whole process, such as the umask, the working directory or environment
 * variables, and put it back afterwards. The last test needs no files and checks only how paths
 * are composed from the environment.
 */
#include "internal/platform/fs/fs.hpp"

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dz::fs {
namespace {

// Sets (or, with nullopt, unsets) an environment variable for one scope.
using EnvVar = dztest::ScopedEnv;

class FsTest : public ::testing::Test {
 protected:
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  // Goes through ofstream and not the functions under test. Files made this way have no execute
  // bit, which the $PATH tests rely on.
  void writeFile(const std::string& rel, const std::string& data) const {
    std::ofstream(at(rel), std::ios::binary) << data;
  }

  // Must stay ahead of root_: members are initialized in order of declaration, and root_ takes its
  // value from tmp_.
  dztest::TempDir tmp_{"dz-fs-test-"};
  const std::string root_ = tmp_.path();
};

TEST_F(FsTest, StatFollowsLinksLstatDoesNot) {
  writeFile("page.html", "hello");
  // A relative target counts from the link's own directory, so the working directory does not
  // matter.
  ASSERT_EQ(::symlink("page.html", at("link").c_str()), 0);

  auto fi = stat(at("link"));
  ASSERT_TRUE(fi) << fi.error().message();
  // The name is the link's, while the size is that of the target: "hello" has 5 bytes.
  EXPECT_EQ(fi->name, "link");
  EXPECT_EQ(fi->size, 5u);
  EXPECT_TRUE(fi->isRegular());
  EXPECT_FALSE(fi->isDir());
  EXPECT_GT(fi->modTime.time_since_epoch().count(), 0);

  auto li = lstat(at("link"));
  ASSERT_TRUE(li);
  EXPECT_TRUE(S_ISLNK(li->mode));
  EXPECT_FALSE(li->isRegular());

  auto di = stat(root_ + "/");
  ASSERT_TRUE(di);
  EXPECT_TRUE(di->isDir());

  auto missing = stat(at("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + at("nope") + ": no such file or directory");
  EXPECT_EQ(missing.error().kind(), ErrorKind::notExist);
  EXPECT_EQ(lstat(at("nope")).error().message(), "lstat " + at("nope") + ": no such file or directory");
  // A file used as a directory gives ENOTDIR, distinct from the ENOENT of a missing name.
  EXPECT_EQ(stat(at("page.html/x")).error().message(), "stat " + at("page.html/x") + ": not a directory");
}

TEST_F(FsTest, ReadDirSortsByteWiseWithLstatInfo) {
  // Each file holds its own name, so the size expected for "a" below is 1.
  for (const char* n : {"b", "a", "B", "_x", "\xc3\xa9"}) writeFile(n, n);
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  // Must not show up in the listing, which covers one level only.
  writeFile("dir/inner", "");
  ASSERT_EQ(::symlink("dir", at("link").c_str()), 0);

  auto entries = readDir(root_);
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // Order by first byte: B is 0x42, _ is 0x5f, a is 0x61, and the two-byte character starts with
  // 0xc3, so it comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_x", "a", "b", "dir", "link", "\xc3\xa9"}));
  // Indexes 4, 5 and 2 are "dir", "link" and "a" in the order just checked.
  EXPECT_TRUE((*entries)[4].isDir());
  EXPECT_TRUE(S_ISLNK((*entries)[5].mode));  // not followed
  EXPECT_EQ((*entries)[2].size, 1u);

  EXPECT_EQ(readDir(at("nope")).error().message(), "open " + at("nope") + ": no such file or directory");
  // Fails already at open, because O_DIRECTORY refuses a regular file.
  EXPECT_EQ(readDir(at("a")).error().message(), "open " + at("a") + ": not a directory");
}

TEST_F(FsTest, MkdirAllCreatesParentsWithMode) {
  // The umask belongs to the whole process. It is put back before the first assertion, since a
  // failing ASSERT leaves the function at once.
  const mode_t oldMask = ::umask(022);
  auto made = mkdirAll(at("a/b/c/"), 0775);
  ::umask(oldMask);
  ASSERT_TRUE(made) << made.error().message();
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    struct stat st;
    ASSERT_EQ(::stat(at(d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u) << d;  // 0775 less the umask
  }
  // The call returns as soon as it sees the directory, so 0700 is not applied to it.
  EXPECT_TRUE(mkdirAll(at("a/b"), 0700));  // existing directory

  writeFile("file", "x");
  EXPECT_EQ(mkdirAll(at("file"), 0755).error().message(), "mkdir " + at("file") + ": not a directory");
  // The recursion climbs from "file/sub/deeper" through "file/sub" to "file", which exists but is
  // no directory, so the error names "file" and not the path passed in.
  EXPECT_EQ(mkdirAll(at("file/sub/deeper"), 0755).error().message(),
            "mkdir " + at("file") + ": not a directory");
}

TEST_F(FsTest, TempNamesAreUniqueAndPrivate) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto d = makeTempDir(root_, ".update-");
    ASSERT_TRUE(d) << d.error().message();
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    ASSERT_EQ(d->rfind(root_ + "/.update-", 0), 0u) << *d;
    // Skips the slash and the 8 characters of ".update-", 9 in all, to leave the random suffix.
    const std::string digits = d->substr(root_.size() + 9);
    ASSERT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << *d;
    // insert reports false for a name seen before.
    EXPECT_TRUE(seen.insert(*d).second);
    struct stat st;
    ASSERT_EQ(::stat(d->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  auto f = createTemp(root_, "dl-");
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(f->path().rfind(root_ + "/dl-", 0), 0u);
  struct stat st;
  ASSERT_EQ(::fstat(f->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(f->writeAll("payload"));
  ASSERT_TRUE(f->close());
  // path() still works after close, and reading back by name shows that the bytes reached the
  // file.
  EXPECT_EQ(readFile(f->path()).value(), "payload");

  auto noDir = makeTempDir(at("missing"), "x");
  ASSERT_FALSE(noDir);
  // Only the beginning can be compared, as the rest of the name is random. ENOENT also ends the
  // retry loop on the first attempt.
  EXPECT_EQ(noDir.error().message().rfind("mkdir " + at("missing") + "/x", 0), 0u);
  EXPECT_EQ(noDir.error().kind(), ErrorKind::notExist);
  EXPECT_FALSE(createTemp(at("missing"), "x"));
  // A slash in the prefix is refused even though the directory exists.
  EXPECT_FALSE(makeTempDir(root_, "a/b"));
}

TEST_F(FsTest, FileLifecycleAndErrors) {
  {
    auto f = create(at("out.txt"), 0644);
    ASSERT_TRUE(f);
    // More than the 64 KiB buffer of readFile: 200000 bytes take at least four reads, so the size
    // check further down covers its loop.
    ASSERT_TRUE(f->writeAll(std::string(200000, 'z')));
    ASSERT_TRUE(f->sync());
    auto fi = f->stat();
    ASSERT_TRUE(fi);
    EXPECT_EQ(fi->name, "out.txt");
    EXPECT_EQ(fi->size, 200000u);
    ASSERT_TRUE(f->close());
    EXPECT_FALSE(f->isOpen());
    // The first close set the descriptor to -1, so the second reports EBADF without calling
    // close(2).
    EXPECT_EQ(f->close().error().message(), "close " + at("out.txt") + ": bad file descriptor");
  }
  EXPECT_EQ(readFile(at("out.txt"))->size(), 200000u);

  // create truncates an existing file.
  ASSERT_TRUE(create(at("out.txt")));
  EXPECT_EQ(readFile(at("out.txt")).value(), "");

  {
    auto r = openRead(at("out.txt"));
    ASSERT_TRUE(r);
    char buf[8];
    EXPECT_EQ(r->read(buf, sizeof buf).value(), 0u);  // end of file
    // The descriptor is open but read-only, and write(2) answers that with EBADF as well.
    EXPECT_EQ(r->writeAll("x").error().message(), "write " + at("out.txt") + ": bad file descriptor");
    // Moving hands over the descriptor; the moved-from file closes nothing.
    File moved = std::move(*r);
    EXPECT_TRUE(moved.isOpen());
    // Looking at the moved-from object is intended: File defines its state as closed.
    EXPECT_FALSE(r->isOpen());
  }

  EXPECT_EQ(openRead(at("nope")).error().message(), "open " + at("nope") + ": no such file or directory");
  EXPECT_EQ(create(at("nope/x")).error().message(), "open " + at("nope/x") + ": no such file or directory");
  EXPECT_EQ(readFile(at("nope")).error().message(), "open " + at("nope") + ": no such file or directory");
  // A directory can be opened for reading, so the failure appears only at the first read, and the
  // message starts with "read".
  EXPECT_EQ(readFile(root_).error().message(), "read " + root_ + ": is a directory");
}

TEST_F(FsTest, RenameRemoveAndSyncDir) {
  writeFile("a", "1");
  ASSERT_TRUE(rename(at("a"), at("b")));
  EXPECT_EQ(readFile(at("b")).value(), "1");
  // The message has both paths, old one first.
  EXPECT_EQ(rename(at("a"), at("c")).error().message(),
            "rename " + at("a") + " " + at("c") + ": no such file or directory");

  ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
  writeFile("d/f", "");
  // The reason is rmdir's; the one from unlink would not say that the directory still has
  // contents.
  EXPECT_EQ(remove(at("d")).error().message(), "remove " + at("d") + ": directory not empty");
  EXPECT_TRUE(remove(at("d/f")));
  EXPECT_TRUE(remove(at("d")));
  EXPECT_EQ(remove(at("d")).error().message(), "remove " + at("d") + ": no such file or directory");
  // "b" is a file, so unlink and rmdir both fail with ENOTDIR, the case in which unlink's error is
  // reported.
  EXPECT_EQ(remove(at("b/x")).error().message(), "remove " + at("b/x") + ": not a directory");

  EXPECT_TRUE(syncDir(root_));
  EXPECT_EQ(syncDir(at("nope")).error().message(), "open " + at("nope") + ": no such file or directory");
}

// flock locks conflict between open descriptions, also within one process, and a file made by
// createLocked is locked before its name appears.
TEST_F(FsTest, LocksAndFilesCreatedLocked) {
  // Has to stay open until the close below, because the refusals in between depend on its lock.
  auto held = createLocked(at("lock"));
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->path(), at("lock"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"lock"});  // the temporary name is gone
  struct stat st;
  ASSERT_EQ(::stat(at("lock").c_str(), &st), 0);
  // The mode given to the temporary file; the link is a second name for the same file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto other = openRead(at("lock"));
  ASSERT_TRUE(other);
  // A conflict is a successful call with the value false, not an error. A descriptor opened for
  // reading is enough to ask for either kind of lock.
  EXPECT_EQ(other->tryLock(LockMode::exclusive).value(), false);
  EXPECT_EQ(other->tryLock(LockMode::shared).value(), false);
  // A name that exists is not taken over.
  auto again = createLocked(at("lock"));
  ASSERT_FALSE(again);
  // Searches for the reason only, since the message also contains the random temporary name.
  EXPECT_NE(again.error().message().find(": file exists"), std::string::npos) << again.error().message();

  // Closing the one descriptor of that open description releases the lock.
  ASSERT_TRUE(held->close());
  EXPECT_EQ(other->tryLock(LockMode::shared).value(), true);
  auto third = openRead(at("lock"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->tryLock(LockMode::shared).value(), true);  // shared holders coexist
  // `other` still has its shared lock, which excludes an exclusive one.
  EXPECT_EQ(third->tryLock(LockMode::exclusive).value(), false);
  // Must come before the waiting call below, which would otherwise block the test for good.
  ASSERT_TRUE(other->close());
  EXPECT_TRUE(third->lock(LockMode::exclusive));

  // The error is "open" with the temporary name: creation fails before there is anything to lock
  // or link.
  EXPECT_EQ(createLocked(at("nope/lock")).error().message().rfind("open " + at("nope/.lock-"), 0), 0u);
}

TEST_F(FsTest, WriteFileAtomicReplacesWholeAndLeavesNoTemporaryFile) {
  writeFile("f", "old contents");
  ASSERT_TRUE(writeFileAtomic(at("f"), "new"));
  EXPECT_EQ(readFile(at("f")).value(), "new");
  // The mode comes from the temporary file, not from the one it replaced.
  EXPECT_EQ(stat(at("f")).value().mode & 0777, 0600u);
  // The rename fails onto a directory; the temporary file goes with the failure.
  ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
  writeFile("d/x", "");
  EXPECT_FALSE(writeFileAtomic(at("d"), "data"));
  std::vector<std::string> names;
  for (const auto& e : readDir(root_).value()) names.push_back(e.name);
  // Any leftover temporary file would appear here, its name starting with ".d-" or ".f-".
  EXPECT_EQ(names, (std::vector<std::string>{"d", "f"}));
  // With no directory to hold it, the temporary file cannot be created, and the call fails at its
  // first step.
  EXPECT_FALSE(writeFileAtomic(at("missing/f"), "data"));
}

TEST_F(FsTest, RemoveOnExitRemovesAFileOrATreeUnlessReleased) {
  auto exists = [this](const std::string& rel) { return std::filesystem::exists(at(rel)); };
  ASSERT_TRUE(mkdirAll(at("tree/sub"), 0755));
  writeFile("tree/sub/f", "x");
  writeFile("file", "x");
  writeFile("kept", "x");
  writeFile("old", "x");
  writeFile("new", "x");
  {
    // `missing` names a path that does not exist and `none` holds no path; both must be destroyed
    // without harm.
    RemoveOnExit tree(at("tree")), file(at("file")), missing(at("missing")), kept(at("kept")), none;
    kept.release();
    EXPECT_EQ(kept.path(), "");
    RemoveOnExit moved(at("old"));
    RemoveOnExit taken(std::move(moved));  // the new owner removes it, the old one nothing
    taken = RemoveOnExit(at("new"));       // an owner given another path removes the one it had
    // The old path goes at the moment of assignment, not at the end of the scope.
    EXPECT_FALSE(exists("old"));
    // The other owners are still alive, so nothing of theirs may be gone yet.
    EXPECT_TRUE(exists("tree/sub/f"));
  }
  EXPECT_FALSE(exists("tree"));
  EXPECT_FALSE(exists("file"));
  EXPECT_FALSE(exists("new"));
  EXPECT_TRUE(exists("kept"));
}

TEST_F(FsTest, RemoveAllRemovesTreeButNotLinkTargets) {
  ASSERT_TRUE(mkdirAll(at("tree/a/b/c"), 0755));
  writeFile("tree/a/f", "x");
  writeFile("tree/a/b/c/g", "y");
  ASSERT_EQ(::mkdir(at("keep").c_str(), 0755), 0);
  writeFile("keep/precious", "z");
  // The link leads out of the tree. If removal followed it, "keep/precious" would be lost.
  ASSERT_EQ(::symlink(at("keep").c_str(), at("tree/a/link").c_str()), 0);

  auto r = removeAll(at("tree"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(::access(at("tree").c_str(), F_OK), 0);
  // Only the link itself was unlinked; the file behind it is intact.
  EXPECT_EQ(readFile(at("keep/precious")).value(), "z");

  EXPECT_TRUE(removeAll(at("tree")));  // already gone
  EXPECT_TRUE(removeAll(at("keep/precious")));
  EXPECT_NE(::access(at("keep/precious").c_str(), F_OK), 0);
  EXPECT_TRUE(removeAll(""));
  // The last element "." is refused outright, and the check below confirms that "keep" was not
  // touched.
  EXPECT_FALSE(removeAll(at("keep/.")));
  EXPECT_EQ(::access(at("keep").c_str(), F_OK), 0);
}

TEST_F(FsTest, AbsoluteUsesWorkingDirectory) {
  const auto before = std::filesystem::current_path();
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  // Read back instead of compared with root_, because getcwd returns a path with links resolved
  // and may differ from the one given to chdir.
  const std::string wd = workingDir().value();
  EXPECT_EQ(absolute("").value(), wd);
  // ".." cancels "site" and the trailing slash is dropped, leaving "docs" below the working
  // directory.
  EXPECT_EQ(absolute("site/../docs/").value(), wd + "/docs");
  EXPECT_EQ(absolute("./build-docs-offline").value(), wd + "/build-docs-offline");
  EXPECT_EQ(absolute("/a//b/../c").value(), "/a/c");
  std::filesystem::current_path(before);
}

TEST_F(FsTest, LookPathFindsTheFirstExecutableFile) {
  // Directories have execute bits, so this one is skipped only thanks to the regular-file check.
  ASSERT_TRUE(mkdirAll(at("dir/dz-fake-tool"), 0755));  // a directory of that name
  ASSERT_TRUE(mkdirAll(at("plain"), 0755));
  writeFile("plain/dz-fake-tool", "");  // not executable
  // Both hold the tool, so the result shows which element of $PATH came first.
  for (const char* d : {"a", "b"}) {
    ASSERT_TRUE(mkdirAll(at(d), 0755));
    writeFile(std::string(d) + "/dz-fake-tool", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(at(std::string(d) + "/dz-fake-tool").c_str(), 0755), 0);
  }
  const std::string notFound = "exec: \"dz-fake-tool\": executable file not found in $PATH";
  struct Case {
    std::optional<std::string> path;  // nullopt: unset
    std::string cwd;                  // below the test's root
    std::string want;                 // the path found, or the error
  };
  // The first case passes a missing directory, a directory of the tool's name and a file without
  // execute permission before it finds "b", which stands ahead of "a". With an empty $PATH the
  // search runs in the root itself, which has no such tool, while ":" plus a missing directory
  // finds it in the working directory "a".
  const std::vector<Case> cases = {
      {at("none") + ":" + at("dir") + ":" + at("plain") + ":" + at("b") + ":" + at("a"), "", at("b/dz-fake-tool")},
      {at("a") + "/:" + at("b"), "", at("a/dz-fake-tool")},
      {at("dir") + ":" + at("plain"), "", notFound},
      {"b", "", "b/dz-fake-tool"},  // a relative element stays relative
      // An empty element, and an unset $PATH, stand for the working directory.
      {"", "", notFound},
      {":" + at("none"), "a", "./dz-fake-tool"},
      {std::nullopt, "a", "./dz-fake-tool"},
  };
  const auto before = std::filesystem::current_path();
  for (const auto& c : cases) {
    ASSERT_EQ(::chdir(at(c.cwd).c_str()), 0);
    // Lives for one round, so no case sees the $PATH of the one before.
    EnvVar path("PATH", c.path);
    auto got = lookPath("dz-fake-tool");
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.path.value_or("(unset)");
  }
  std::filesystem::current_path(before);
}

TEST_F(FsTest, ExecutablePath) {
  // Paths with a slash resolve against the start directory.
  EXPECT_EQ(executablePath("./bin/dazuvurar", "/start").value(), "/start/bin/dazuvurar");
  // Cleaning folds the double slash, and the slash that ends the start directory adds no second
  // one.
  EXPECT_EQ(executablePath("bin//dazuvurar", "/start/").value(), "/start/bin/dazuvurar");
  EXPECT_EQ(executablePath("../tool", "/a/b").value(), "/a/tool");
  // An absolute path ignores the start directory but is still cleaned.
  EXPECT_EQ(executablePath("/usr//local/bin/x", "/ignored").value(), "/usr/local/bin/x");

  // A bare name is looked up on $PATH, skipping entries that are not executable files.
  ASSERT_TRUE(mkdirAll(at("p1/dz-fake-tool"), 0755));  // a directory of that name
  ASSERT_TRUE(mkdirAll(at("p2"), 0755));
  writeFile("p2/dz-fake-tool", "");  // not executable
  ASSERT_TRUE(mkdirAll(at("p3"), 0755));
  writeFile("p3/dz-fake-tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(at("p3/dz-fake-tool").c_str(), 0755), 0);
  {
    EnvVar path("PATH", at("none") + ":" + at("p1") + ":" + at("p2") + ":" + at("p3"));
    EXPECT_EQ(executablePath("dz-fake-tool", "/start").value(), at("p3/dz-fake-tool"));
  }
  {
    // A relative $PATH entry counts from the start directory.
    EnvVar path("PATH", "p3");
    const auto before = std::filesystem::current_path();
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    // The search itself runs from the working directory, where p3 has the tool; the relative hit
    // is then joined to the start directory, which need not exist.
    EXPECT_EQ(executablePath("dz-fake-tool", "/start").value(), "/start/p3/dz-fake-tool");
    std::filesystem::current_path(before);
  }

  // Otherwise the running executable itself.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  {
    // $PATH is set but has no such program, so the lookup fails and the result comes from
    // /proc/self/exe.
    EnvVar path("PATH", at("p1"));
    EXPECT_EQ(executablePath("dz-not-on-path", "/start").value(), self);
  }
  // An empty name skips the $PATH lookup altogether.
  EXPECT_EQ(executablePath("", "/start").value(), self);
}

TEST_F(FsTest, RealPathFollowsEveryLinkAndDotDot) {
  // A launcher in bin/ that leads, through a relative link and a second one, to lib/app/prog.
  ASSERT_TRUE(mkdirAll(at("lib/app"), 0755));
  ASSERT_TRUE(mkdirAll(at("bin"), 0755));
  writeFile("lib/app/prog", "");
  ASSERT_EQ(::symlink("app/prog", at("lib/current").c_str()), 0);
  // Resolution goes from bin/prog to lib/current and from there to lib/app/prog, each target
  // counted from the directory its link is in.
  ASSERT_EQ(::symlink("../lib/current", at("bin/prog").c_str()), 0);
  // The root may itself lie behind a link, so the expected path starts from its canonical form.
  const std::string real = std::filesystem::canonical(root_).string() + "/lib/app/prog";
  EXPECT_EQ(realPath(at("bin/prog")).value(), real);
  // This path meets no link of the test's own, only "." and ".." elements.
  EXPECT_EQ(realPath(at("bin/../lib/./app/prog")).value(), real);

  auto missing = realPath(at("bin/none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "realpath " + at("bin/none") + ": no such file or directory");
}

TEST(UserDirs, FromEnvironment) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;  // "" for the error
  };
  // Each row is the XDG variable, HOME and the result. An absolute XDG value wins even without
  // HOME; a relative, empty or unset one falls back to HOME, and an empty HOME counts as
  // undefined.
  const std::vector<Case> cacheCases = {
      {"/xdg/cache", "/home/u", "/xdg/cache"},
      {"relative/cache", "/home/u", "/home/u/.cache"},
      {"", "/home/u", "/home/u/.cache"},
      {std::nullopt, "/home/u", "/home/u/.cache"},
      {"/xdg/cache", std::nullopt, "/xdg/cache"},
      {std::nullopt, std::nullopt, ""},
      {"relative", "", ""},
  };
  for (const auto& c : cacheCases) {
    EnvVar xdg("XDG_CACHE_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    auto got = userCacheDir();
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "neither $XDG_CACHE_HOME nor $HOME are defined");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }

  {
    EnvVar xdg("XDG_CONFIG_HOME", "/xdg/config");
    EnvVar home("HOME", "/home/u");
    EXPECT_EQ(userConfigDir().value(), "/xdg/config");
  }
  {
    // The config directory follows the same rule with its own variable and subdirectory: a
    // relative value is passed over.
    EnvVar xdg("XDG_CONFIG_HOME", "rel");
    EnvVar home("HOME", "/home/u");
    EXPECT_EQ(userConfigDir().value(), "/home/u/.config");
  }
  {
    EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
    EnvVar home("HOME", "");
    // The message names the variable asked for, here the config one.
    EXPECT_EQ(userConfigDir().error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
}

}  // namespace
}  // namespace dz::fs
