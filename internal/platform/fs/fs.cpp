#include "internal/platform/fs/fs.hpp"

#include "internal/platform/base/io.hpp"
#include "internal/platform/path/path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <random>

namespace dz::fs {

namespace {

// The name comes from the caller because struct stat holds none; it is taken by value so that
// readDir can move its own in.
FileInfo infoOf(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.size = static_cast<std::uint64_t>(st.st_size);
  fi.mode = st.st_mode;
  fi.modTime = modTimeOf(st);
  return fi;
}

// Owns a DIR stream (and the descriptor it was opened from).
class DirStream {
 public:
  // Takes over `d`: closedir also closes the descriptor beneath it, so nobody else may close that
  // one.
  explicit DirStream(DIR* d) : d_(d) {}
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (d_ != nullptr) ::closedir(d_);
  }
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

// Opens `name` relative to `at` as a directory stream: "open PATH: reason".
Result<std::unique_ptr<DirStream>> openDirAt(int at, const std::string& name, const std::string& shown,
                                             int extraFlags) {
  // O_DIRECTORY makes anything but a directory fail with ENOTDIR here instead of at the first
  // readdir. removeAllAt adds O_NOFOLLOW through `extraFlags`.
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extraFlags);
  if (fd < 0) return sysError("open", shown, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // fdopendir takes the descriptor only on success, so it must be closed here, and errno is
    // saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return sysError("open", shown, err);
  }
  return std::make_unique<DirStream>(d);
}

// The names in a directory stream, without "." and "..": "readdir PATH: reason".
Result<std::vector<std::string>> entryNames(DIR* d, const std::string& shown) {
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it has
    // to be cleared before each call.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return sysError("readdir", shown, errno);
      break;
    }
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // Copies the name, since the entry's buffer may be overwritten by the next readdir.
    names.emplace_back(n);
  }
  return names;
}

std::string childPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  // "/tmp" and "/tmp/" with "x" both give "/tmp/x". An empty `dir` gives "/x", in the root, so
  // callers replace an empty directory before they get here.
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// A random decimal suffix for temporary names.
std::string randomSuffix(std::random_device& rd) { return std::to_string(static_cast<std::uint32_t>(rd())); }

// Tries `attempt(name)` with fresh random names while it fails with EEXIST. `attempt` returns 0 or
// an errno value.
constexpr int kTempTries = 10000;

template <class Attempt>
Result<std::string> tryTempNames(const std::string& dir, std::string_view prefix, std::string_view op,
                                 Attempt attempt) {
  std::string base = dir;
  // An empty `dir` means $TMPDIR, or /tmp when that is unset or empty.
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  }
  // A slash would put the new name in some other directory than `base`, so it is refused before
  // anything is created.
  if (prefix.find('/') != std::string_view::npos) {
    return failure(std::string(op) + " " + childPath(base, prefix) + "*: pattern contains path separator");
  }
  std::random_device rd;
  std::string name;
  // Starting at EEXIST lets the loop begin; success or a different error ends it at once. After
  // kTempTries collisions err is still EEXIST and is reported with the last name tried.
  int err = EEXIST;
  for (int i = 0; i < kTempTries && err == EEXIST; ++i) {
    name = childPath(base, std::string(prefix) + randomSuffix(rd));
    err = attempt(name);
  }
  if (err != 0) return sysError(op, name, err);
  return name;
}

// Declared ahead because the two functions call each other: removeEntries hands each entry to
// removeAllAt, which comes back to removeEntries for a directory.
int removeAllAt(int at, const std::string& name, const std::string& shown, Error& out);

// Removes every entry of the open directory `d`, re-reading it until it is empty, since entries may
// appear while it is being emptied.
int removeEntries(DirStream& d, const std::string& shown, Error& out) {
  // The previous pass left the stream at its end, hence the rewind. Each pass gathers all names
  // before removing any, so the stream is not read while its entries disappear.
  for (;;) {
    ::rewinddir(d.get());
    auto names = entryNames(d.get(), shown);
    if (!names) {
      out = names.error();
      return -1;
    }
    if (names->empty()) return 0;
    for (const std::string& n : *names) {
      // The entry is addressed through the open directory; the joined path serves only error
      // messages.
      if (removeAllAt(::dirfd(d.get()), n, childPath(shown, n), out) != 0) return -1;
    }
  }
}

// Removes `name` (relative to `at`) and everything below it without following symbolic links.
// Returns 0, or -1 with `out` set.
int removeAllAt(int at, const std::string& name, const std::string& shown, Error& out) {
  // Tries unlink first, which settles files and symbolic links alike: the link goes, its target
  // stays. A name that is already gone counts as removed.
  if (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  const int unlinkErr = errno;
  // With O_NOFOLLOW a symbolic link fails to open instead of leading the removal into its target.
  auto d = openDirAt(at, name, shown, O_NOFOLLOW);
  if (!d) {
    const int err = d.error().sysErrno();
    if (err == ENOENT) return 0;
    // Not a directory after all: the unlink error is the one that matters.
    out = (err == ENOTDIR || err == ELOOP) ? sysError("remove", shown, unlinkErr) : d.error();
    return -1;
  }
  // The entries must go first, as AT_REMOVEDIR acts like rmdir and refuses a directory that still
  // holds something.
  if (removeEntries(**d, shown, out) != 0) return -1;
  if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  out = sysError("remove", shown, errno);
  return -1;
}

bool isExecutableFile(const std::string& p) {
  struct stat st;
  // stat follows links, so a link to a program qualifies. The regular-file check is needed because
  // directories carry execute bits too, where they mean search permission.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// An environment variable, or "" when unset.
std::string_view env(const char* name) {
  // The view points into the environment itself and holds only until the variable is changed.
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view{} : std::string_view(v);
}

// Linux: $<xdgVar> when absolute, else $HOME/<linuxSub>. macOS: $HOME/<appleSub>.
Result<std::string> userDir([[maybe_unused]] const char* xdgVar, [[maybe_unused]] std::string_view linuxSub,
                            [[maybe_unused]] std::string_view appleSub) {
  const std::string_view home = env("HOME");
#ifdef __APPLE__
  if (home.empty()) return failure("$HOME is not defined");
  return std::string(home) + "/" + std::string(appleSub);
#else
  const std::string_view xdg = env(xdgVar);
  // A relative or empty value counts as unset: "relative/cache" with HOME=/home/u gives
  // /home/u/.cache. HOME is not needed when this value is absolute.
  if (path::isAbs(xdg)) return std::string(xdg);
  if (home.empty()) return failure(std::string("neither $") + xdgVar + " nor $HOME are defined");
  return std::string(home) + "/" + std::string(linuxSub);
#endif
}

}  // namespace

bool FileInfo::isDir() const { return S_ISDIR(mode); }
bool FileInfo::isRegular() const { return S_ISREG(mode); }

Time modTimeOf(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& ts = st.st_mtimespec;
#else
  const struct timespec& ts = st.st_mtim;
#endif
  using std::chrono::duration_cast;
  // The clock's tick may be coarser than a nanosecond, in which case the cast drops the remainder.
  auto since = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return Time(duration_cast<Time::duration>(since));
}

Result<FileInfo> stat(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return sysError("stat", p, errno);
  // The name is the last element of the path asked for, even when that is a link and the other
  // fields describe its target.
  return infoOf(std::string(path::base(p)), st);
}

Result<FileInfo> lstat(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return sysError("lstat", p, errno);
  return infoOf(std::string(path::base(p)), st);
}

Result<std::vector<FileInfo>> readDir(const std::string& p) {
  auto d = openDirAt(AT_FDCWD, p, p, 0);
  if (!d) return d.error();
  auto names = entryNames((*d)->get(), p);
  if (!names) return names.error();
  // readdir promises no order. std::string compares chars as unsigned bytes, so UTF-8 names sort
  // after ASCII ones.
  std::sort(names->begin(), names->end());
  std::vector<FileInfo> out;
  out.reserve(names->size());
  const int fd = ::dirfd((*d)->get());
  for (std::string& n : *names) {
    struct stat st;
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      return sysError("lstat", childPath(p, n), errno);
    }
    // The name is moved out only here, after the error path above that still needs it.
    out.push_back(infoOf(std::move(n), st));
  }
  return out;
}

Result<void> mkdirAll(const std::string& p, mode_t mode) {
  struct stat st;
  // stat follows links, so a link to a directory is accepted as an existing directory.
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", p, ENOTDIR);
  }
  // Create the parent first; the last element is what remains after trailing slashes go.
  std::string_view trimmed = p;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  // For "/a/b/c/" the parent is "/a/b", and the recursion climbs until it meets something that
  // exists. `slash > 0` ends it below the root: "/a" has its slash at 0 and needs no parent made.
  const std::size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    auto parent = mkdirAll(std::string(trimmed.substr(0, slash)), mode);
    // The parent's error goes up unchanged, so the message names the element that failed, not the
    // whole path asked for.
    if (!parent) return parent;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    // Saved because the lstat below may overwrite errno.
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", p, err);
  }
  return {};
}

Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix) {
  // mkdir fails with EEXIST on any existing name, a dangling link included, so success means that
  // this call made the directory.
  return tryTempNames(dir, prefix, "mkdir",
                      [](const std::string& name) { return ::mkdir(name.c_str(), 0700) == 0 ? 0 : errno; });
}

// The source is set to -1 so that only one of the two objects closes the descriptor.
File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  // Without this check, assigning a file to itself would close the descriptor it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  // A close error is lost here; a caller who needs it calls close() first.
  if (fd_ >= 0) ::close(fd_);
}

Result<void> File::writeAll(std::string_view data) { return dz::writeAll(fd_, data, path_); }

Result<std::size_t> File::read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    // Zero means end of file, and fewer than n bytes is no error, so callers that want everything
    // must loop, as readFile does.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return sysError("read", path_, errno);
  }
}

Result<void> File::sync() {
  if (::fsync(fd_) != 0) return sysError("sync", path_, errno);
  return {};
}

Result<void> File::truncate(std::uint64_t size) {
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return sysError("truncate", path_, errno);
  }
  return {};
}

Result<bool> File::tryLock(LockMode mode) {
  const int op = (mode == LockMode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  while (::flock(fd_, op) != 0) {
    // With LOCK_NB a conflicting lock shows up as EWOULDBLOCK, an expected answer and therefore
    // not an error.
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return sysError("lock", path_, errno);
  }
  return true;
}

Result<void> File::lock(LockMode mode) {
  const int op = mode == LockMode::shared ? LOCK_SH : LOCK_EX;
  while (::flock(fd_, op) != 0) {
    // A signal can interrupt the wait; the loop then goes back to waiting.
    if (errno != EINTR) return sysError("lock", path_, errno);
  }
  return {};
}

Result<FileInfo> File::stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return sysError("stat", path_, errno);
  return infoOf(std::string(path::base(path_)), st);
}

Result<void> File::close() {
  // A second close is reported, not ignored. path_ outlives the descriptor, so the message can
  // still name the file.
  if (fd_ < 0) return sysError("close", path_, EBADF);
  // The descriptor is released even when close reports an error, so it is never retried.
  const int fd = fd_;
  // Cleared before the call so that the destructor cannot close the same number again, which by
  // then may belong to another open file.
  fd_ = -1;
  if (::close(fd) != 0) return sysError("close", path_, errno);
  return {};
}

Result<File> openRead(const std::string& p) {
  // O_CLOEXEC, here and in the other opens, keeps the descriptor from passing to programs this
  // process executes.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", p, errno);
  return File(fd, p);
}

Result<File> create(const std::string& p, mode_t mode) {
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", p, errno);
  return File(fd, p);
}

Result<File> openOrCreate(const std::string& p, mode_t mode) {
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", p, errno);
  return File(fd, p);
}

Result<File> createTemp(const std::string& dir, std::string_view prefix) {
  int fd = -1;
  auto name = tryTempNames(dir, prefix, "open", [&fd](const std::string& n) {
    // O_EXCL turns an existing name into EEXIST, which makes tryTempNames go on to the next one.
    // The descriptor of the successful attempt leaves the lambda through the captured `fd`.
    fd = ::open(n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd >= 0 ? 0 : errno;
  });
  if (!name) return name.error();
  return File(fd, std::move(*name));
}

Result<File> createLocked(const std::string& p) {
  int fd = -1;
  // The temporary name must be in the directory of `p`, because a hard link cannot cross file
  // systems.
  auto tmpName = tryTempNames(path::dir(p), ".lock-", "open", [&fd](const std::string& n) {
    fd = ::open(n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd >= 0 ? 0 : errno;
  });
  if (!tmpName) return tmpName.error();
  // The File bears the final path from the start, though the file has only its temporary name so
  // far.
  File f(fd, p);
  Result<void> made;
  // Lock first, then link. link fails with EEXIST when `p` exists, where rename would replace it.
  // `made` holds the outcome so that the temporary name is unlinked on success and failure alike;
  // the lock belongs to the open description and survives that.
  if (auto locked = f.tryLock(LockMode::exclusive); !locked) {
    made = locked.error();
  } else if (!*locked) {
    made = sysError("lock", *tmpName, EWOULDBLOCK);  // a fresh file that no one else has open
  } else if (::link(tmpName->c_str(), p.c_str()) != 0) {
    made = sysError("link", *tmpName + " " + p, errno);
  }
  (void)::unlink(tmpName->c_str());
  if (!made) return made.error();
  return f;
}

Result<File> openRegular(const std::string& p, int flags, mode_t mode) {
  // O_NONBLOCK only for the open itself: a FIFO with no writer would hold it for good. O_TRUNC
  // waits until the file is known to be a regular one.
  const int fd = ::open(p.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", p, errno);
  File f(fd, p);
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysError("stat", p, errno);
  if (!S_ISREG(st.st_mode)) return failure("open " + p + ": not a regular file");
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return sysError("open", p, errno);
  if ((flags & O_TRUNC) != 0) {
    if (auto t = f.truncate(0); !t) return t.error();
  }
  return f;
}

Result<std::string> readRegular(const std::string& p, std::size_t cap) {
  auto f = openRegular(p, O_RDONLY);
  if (!f) return f.error();
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    auto n = f->read(buf, std::min(sizeof buf, cap + 1 - data.size()));
    if (!n) return n.error();
    if (*n == 0) return data;
    data.append(buf, *n);
    if (data.size() > cap) return failure("read " + p + ": larger than " + std::to_string(cap) + " bytes");
  }
}

Result<std::string> readFile(const std::string& p) {
  auto f = openRead(p);
  if (!f) return f.error();
  std::string data;
  struct stat st;
  // The size only saves reallocations. It may be 0 or out of date, so the loop below reads until
  // end of file whatever it says.
  if (::fstat(f->fd(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buf[64 * 1024];
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    data.append(buf, *n);
  }
  return data;
}

Result<void> rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from + " " + to, errno);
  return {};
}

Result<void> remove(const std::string& p) {
  if (::unlink(p.c_str()) == 0) return {};
  // Saved before rmdir overwrites it. For a directory that is not empty, unlink says merely that
  // it is a directory, while rmdir gives the useful "directory not empty".
  const int unlinkErr = errno;
  if (::rmdir(p.c_str()) == 0) return {};
  const int rmdirErr = errno;
  // rmdir's error explains more unless the path is no directory at all.
  return sysError("remove", p, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

Result<void> removeAll(const std::string& p) {
  // An empty path is a successful no-op, so it can stand for "nothing to remove".
  if (p.empty()) return {};
  const std::string_view last = path::base(p);
  // Removing "." or ".." would pull the ground from under the working directory's path.
  if (last == "." || last == "..") return sysError("remove", p, EINVAL);
  Error err;
  if (removeAllAt(AT_FDCWD, p, p, err) != 0) return err;
  return {};
}

RemoveOnExit& RemoveOnExit::operator=(RemoveOnExit&& o) noexcept {
  if (this != &o) {
    // The path held so far is removed now, as nothing would remember it after the assignment.
    if (!path_.empty()) (void)removeAll(path_);
    // exchange leaves the source definitely empty; a plain string move would not promise that, and
    // the source might then remove the path too.
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

RemoveOnExit::~RemoveOnExit() {
  if (!path_.empty()) (void)removeAll(path_);
}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

Mapping::~Mapping() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Result<Mapping> Mapping::read(int fd, const std::string& path, std::uint64_t size) {
  if (size == 0) return Mapping();
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return sysError("mmap", path, errno);
  return Mapping(static_cast<char*>(p), size);
}

Result<Mapping> Mapping::write(const File& file, std::uint64_t size) {
  if (size == 0) return Mapping();
  if (int err = ::posix_fallocate(file.fd(), 0, static_cast<off_t>(size)); err != 0) {
    return sysError("allocate", file.path(), err);
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd(), 0);
  if (p == MAP_FAILED) return sysError("mmap", file.path(), errno);
  return Mapping(static_cast<char*>(p), size);
}

Result<void> Mapping::flush(const std::string& path) const {
  if (data_ != nullptr && ::msync(data_, size_, MS_SYNC) != 0) return sysError("msync", path, errno);
  return {};
}

void Mapping::release(std::size_t length) const {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t whole = std::min(length, size_) / page * page;
  // Fails only for a range that is not this mapping's, which `whole` cannot be.
  if (whole > 0) (void)::madvise(data_, whole, MADV_DONTNEED);
}

void Mapping::adviseRandom() const {
  // Advice only: the mapping works the same without it.
  if (data_ != nullptr) (void)::madvise(data_, size_, MADV_RANDOM);
}

Result<void> syncDir(const std::string& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", p, errno);
  // Owns the descriptor, so it is closed on the error return below as well.
  File dir(fd, p);
  // Some file systems cannot sync a directory; that is no failure of the caller's rename.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) return sysError("sync", p, errno);
  return dir.close();
}

Result<void> writeFileAtomic(const std::string& p, std::string_view data) {
  // Beside the target, since rename works only within one file system.
  const std::string dir = path::dir(p);
  auto tmp = createTemp(dir, "." + std::string(path::base(p)) + "-");
  if (!tmp) return tmp.error();
  RemoveOnExit cleanup{tmp->path()};
  if (auto r = tmp->writeAll(data); !r) return r.error();
  // The data must be on stable storage before the rename, or a crash could leave the new name on
  // incomplete contents.
  if (auto r = tmp->sync(); !r) return r.error();
  if (auto r = tmp->close(); !r) return r.error();
  if (auto r = rename(cleanup.path(), p); !r) return r.error();
  // After the rename the temporary name is no longer ours to remove.
  cleanup.release();
  // An error from here on comes after the rename: `p` already has the new contents.
  return syncDir(dir);
}

Result<std::string> workingDir() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // getcwd ends the path with a NUL; the rest of the buffer is cut off.
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    // ERANGE means the buffer was too small, so it is doubled and tried again.
    if (errno != ERANGE) return sysError("getwd", errno);
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> absolute(std::string_view p) {
  if (path::isAbs(p)) return path::clean(p);
  auto wd = workingDir();
  if (!wd) return wd.error();
  return path::join({*wd, p});
}

Result<std::string> realPath(const std::string& path) {
  // realpath allocates its result with malloc when given a null buffer, so it has to go back
  // through free, not delete.
  struct Freed {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Freed> real{::realpath(path.c_str(), nullptr)};
  if (!real) return sysError("realpath", path, errno);
  return std::string(real.get());
}

Result<std::string> lookPath(std::string_view name) {
  std::string_view dirs = env("PATH");
  while (true) {
    const std::size_t colon = dirs.find(':');
    // Without a colon, substr takes all that is left, and the loop ends after that element.
    // ":/bin" tries "./NAME" and then "/bin/NAME".
    std::string_view d = dirs.substr(0, colon);
    if (d.empty()) d = ".";
    std::string candidate = childPath(d, name);
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return failure("exec: \"" + std::string(name) + "\": executable file not found in $PATH");
}

Result<std::string> executablePath(std::string_view argv0, const std::string& startDir) {
  // Resolves a relative result against the start directory (or, without one, the working directory).
  auto resolve = [&startDir](std::string_view p) -> Result<std::string> {
    if (path::isAbs(p)) return path::clean(p);
    if (startDir.empty()) return absolute(p);
    return path::join({startDir, p});
  };
  if (argv0.find('/') != std::string_view::npos) {
    if (argv0.substr(0, 2) == "./") argv0.remove_prefix(2);
    return resolve(argv0);
  }
  // lookPath would search the working directory for an unset $PATH, hence the separate check here.
  if (!argv0.empty() && std::getenv("PATH") != nullptr) {
    // A failed lookup is not returned; control falls through to the next way of finding the
    // program.
    if (auto found = lookPath(argv0)) return resolve(*found);
  }
#ifdef __linux__
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no NUL and cuts long targets silently, so a completely filled buffer may hold a
  // truncated path and is not used.
  if (n > 0 && static_cast<std::size_t>(n) < buf.size()) {
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
#endif
  return failure("cannot find executable path");
}

// Only composes the path; whether the directory exists is not checked, and it is not created.
Result<std::string> userCacheDir() { return userDir("XDG_CACHE_HOME", ".cache", "Library/Caches"); }

Result<std::string> userConfigDir() {
  return userDir("XDG_CONFIG_HOME", ".config", "Library/Application Support");
}

}  // namespace dz::fs
