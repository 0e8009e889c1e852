// File-system operations with errors in the form "op path: reason".
#pragma once

#include "internal/platform/base/error.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dz::fs {

using Time = std::chrono::system_clock::time_point;

struct FileInfo {
  std::string name;  // last element of the path
  std::uint64_t size = 0;
  mode_t mode = 0;  // st_mode: type bits and permissions
  Time modTime{};
  bool isDir() const;
  bool isRegular() const;
};

// The modification time in what stat(2) filled in.
Time modTimeOf(const struct stat& st);

// stat(2), following symbolic links: "stat PATH: reason".
Result<FileInfo> stat(const std::string& path);
// lstat(2): "lstat PATH: reason".
Result<FileInfo> lstat(const std::string& path);

// The entries of a directory sorted by name in byte order (without "." and ".."); the info of each
// entry is that of lstat. "open PATH: reason".
Result<std::vector<FileInfo>> readDir(const std::string& path);

// mkdir -p with `mode` for the directories it creates: "mkdir PATH: reason".
Result<void> mkdirAll(const std::string& path, mode_t mode);

// A new directory `dir`/`prefix`<random decimal> made with mode 0700, a new name tried while the
// name exists. Returns its path.
Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix);

// An advisory lock of flock(2): held by one open file description, seen by every other one (in
// this process or another), released when the descriptor closes or the process dies.
enum class LockMode { shared, exclusive };

// An open file descriptor, closed when it goes out of scope.
class File {
 public:
  File() = default;
  explicit File(int fd, std::string path = {}) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool isOpen() const { return fd_ >= 0; }

  // Writes every byte: "write PATH: reason".
  Result<void> writeAll(std::string_view data);
  // Reads up to n bytes: "read PATH: reason".
  Result<std::size_t> read(char* buf, std::size_t n);
  // fsync: "sync PATH: reason".
  Result<void> sync();
  // ftruncate, leaving the offset where it is: "truncate PATH: reason".
  Result<void> truncate(std::uint64_t size);
  // Takes the lock without waiting: true when taken, false when another description holds a
  // conflicting one. "lock PATH: reason".
  Result<bool> tryLock(LockMode mode);
  // Waits for the lock: "lock PATH: reason".
  Result<void> lock(LockMode mode);
  Result<FileInfo> stat() const;
  // Closes and reports the close error: "close PATH: reason".
  Result<void> close();

 private:
  int fd_ = -1;
  std::string path_;
};

// open(2) for reading: "open PATH: reason".
Result<File> openRead(const std::string& path);
// open(2) with O_RDWR|O_CREAT|O_TRUNC and `mode`: "open PATH: reason".
Result<File> create(const std::string& path, mode_t mode = 0666);
// open(2) with O_RDWR|O_CREAT and `mode`, keeping what the file holds: "open PATH: reason".
Result<File> openOrCreate(const std::string& path, mode_t mode = 0666);
// A new file `dir`/`prefix`<random decimal>, created exclusively with mode 0600.
Result<File> createTemp(const std::string& dir, std::string_view prefix);

// A new file at `path` that is already exclusively locked when its name appears, so that no one
// can take the lock between its creation and its locking: made under a temporary name beside it,
// locked, then linked to `path`. "link TMP PATH: file exists" when `path` exists.
Result<File> createLocked(const std::string& path);

// Files that someone else may have planted or swapped (a cache's contents): open(2) with
// `flags` (O_RDONLY, O_RDWR, with O_CREAT and O_TRUNC as asked) that never follows a symbolic link
// at the last step ("open PATH: too many levels of symbolic links") and never blocks on a FIFO or
// a device, which are refused: "open PATH: not a regular file".
Result<File> openRegular(const std::string& path, int flags, mode_t mode = 0666);
// The whole of such a file, when it holds at most `cap` bytes: "read PATH: larger than CAP bytes".
Result<std::string> readRegular(const std::string& path, std::size_t cap);

// Reads a whole file: "open PATH: reason" / "read PATH: reason".
Result<std::string> readFile(const std::string& path);

// rename(2): "rename OLD NEW: reason".
Result<void> rename(const std::string& from, const std::string& to);
// unlink/rmdir: "remove PATH: reason".
Result<void> remove(const std::string& path);
// Removes a tree; a missing path is no error.
Result<void> removeAll(const std::string& path);
// Removes a path (a file, or a directory with everything in it) when it goes out of scope, unless
// released first: a temporary file once it is renamed into place, a work directory whenever its
// owner ends. Removal errors are dropped; there is no one left to report them to.
class RemoveOnExit {
 public:
  RemoveOnExit() = default;
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(RemoveOnExit&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  RemoveOnExit& operator=(RemoveOnExit&& o) noexcept;
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit();

  const std::string& path() const { return path_; }
  // Keeps the path: nothing is removed.
  void release() { path_.clear(); }

 private:
  std::string path_;  // empty: nothing to remove
};

// A file's bytes mapped into memory, unmapped when it goes out of scope. The pages are the file's
// own (the page cache), so a mapping of any size costs the process no memory of its own.
class Mapping {
 public:
  Mapping() = default;
  Mapping(Mapping&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  // The first `size` bytes of the file open as `fd`, read-only: "mmap PATH: reason".
  static Result<Mapping> read(int fd, const std::string& path, std::uint64_t size);
  static Result<Mapping> read(const File& file, std::uint64_t size) { return read(file.fd(), file.path(), size); }
  // The first `size` bytes of `file`, which are first allocated on disk (so that no store into the
  // mapping can fail for want of space), shared and writable: "allocate PATH: reason".
  static Result<Mapping> write(const File& file, std::uint64_t size);

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  // msync: the stores reach the file. "msync PATH: reason".
  Result<void> flush(const std::string& path) const;
  // Unmaps from this process the whole pages within the first `length` bytes, which stay mapped
  // as address space: a later access maps the file's page again from the page cache, with what
  // was stored into it (the mapping is shared), so the pages a long pass has touched stop counting
  // in its resident size without any change to what it reads.
  void release(std::size_t length) const;
  // Random access ahead: a fault maps the one page it needs, and reads from the file no pages
  // around it. Without it, a first write into a file that is not in the page cache yet brings in
  // (and maps) a block of the read-ahead size around the page written.
  void adviseRandom() const;

 private:
  Mapping(char* data, std::size_t size) : data_(data), size_(size) {}
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// fsync of a directory, so a rename inside it survives a crash.
Result<void> syncDir(const std::string& path);
// Replaces `path` with a file (mode 0600) holding `data`: a temporary file beside it, written,
// flushed to stable storage and renamed over it, so a reader sees the old file or the new one,
// never part of one. The temporary file is gone on every way out.
Result<void> writeFileAtomic(const std::string& path, std::string_view data);

// The working directory: "getwd: reason".
Result<std::string> workingDir();
// `p` made absolute against the working directory and cleaned.
Result<std::string> absolute(std::string_view p);

// The path with every symbolic link and "."/".." element resolved, as realpath(3) gives it:
// "realpath PATH: reason".
Result<std::string> realPath(const std::string& path);

// The first executable regular file named `name` in the directories of $PATH, in order, as a
// shell finds it; an empty element (or an unset $PATH) means the working directory.
// "exec: \"NAME\": executable file not found in $PATH".
Result<std::string> lookPath(std::string_view name);

// Absolute path of the running executable, from the start path as invoked (argv[0]) resolved
// against the working directory at process start; "cannot find executable path" when unknown.
Result<std::string> executablePath(std::string_view argv0, const std::string& startDir);

// Per-user base directories. Linux: $XDG_CACHE_HOME (when absolute) else $HOME/.cache, and
// $XDG_CONFIG_HOME (when absolute) else $HOME/.config. macOS: $HOME/Library/Caches and
// $HOME/Library/Application Support. Without a usable variable and HOME:
// "neither $XDG_CACHE_HOME nor $HOME are defined" / "$HOME is not defined".
Result<std::string> userCacheDir();
Result<std::string> userConfigDir();

}  // namespace dz::fs
