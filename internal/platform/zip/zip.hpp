// A reader of zip archives whose entries are stored (method 0), with a read-only file-system view.
//
// An Archive keeps one file descriptor and reads only with pread, so one archive may be used from
// many threads at once without locks. It is held by shared_ptr; files opened from it hold a
// reference too, and the descriptor is closed when the last reference goes.
//
// Every offset and length from the file is checked before use; a malformed archive gives an error
// value ("zip: not a valid zip file" unless a more specific text applies), never an out-of-bounds
// read, and no allocation larger than the archive file itself.
#pragma once

#include "internal/platform/base/error.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dz::zip {

using Time = std::chrono::system_clock::time_point;

// Error texts.
inline constexpr std::string_view errFormat = "zip: not a valid zip file";
inline constexpr std::string_view errAlgorithm = "zip: unsupported compression algorithm";
inline constexpr std::string_view errChecksum = "zip: checksum error";
inline constexpr std::string_view errEncrypted = "zip: encrypted entries are not supported";

// Compression methods.
inline constexpr std::uint16_t methodStore = 0;
inline constexpr std::uint16_t methodDeflate = 8;

// Creator systems: the high byte of "version made by".
inline constexpr std::uint8_t creatorDos = 0;
inline constexpr std::uint8_t creatorUnix = 3;
inline constexpr std::uint8_t creatorNtfs = 11;
inline constexpr std::uint8_t creatorVfat = 14;
inline constexpr std::uint8_t creatorMacOS = 19;

// Predicates over st_mode-style modes, as produced by modeOf.
constexpr bool isRegular(mode_t m) { return (m & S_IFMT) == S_IFREG; }
constexpr bool isDir(mode_t m) { return (m & S_IFMT) == S_IFDIR; }
constexpr bool isSymlink(mode_t m) { return (m & S_IFMT) == S_IFLNK; }
constexpr bool isNamedPipe(mode_t m) { return (m & S_IFMT) == S_IFIFO; }
constexpr bool isSocket(mode_t m) { return (m & S_IFMT) == S_IFSOCK; }
constexpr bool isDevice(mode_t m) { return (m & S_IFMT) == S_IFBLK; }
constexpr bool isCharDevice(mode_t m) { return (m & S_IFMT) == S_IFCHR; }
// A Unix file type that is none of the known ones.
constexpr bool isIrregular(mode_t m) {
  switch (m & S_IFMT) {
    case S_IFREG: case S_IFDIR: case S_IFLNK: case S_IFIFO: case S_IFSOCK: case S_IFBLK: case S_IFCHR:
      return false;
    default:
      return true;
  }
}

// The mode of an entry from its creator system and external attributes. Unix and macOS carry
// st_mode in the high 16 bits (no type bits there means a regular file); DOS, NTFS and VFAT carry
// 0x10 for a directory and 0x01 for read-only (0555/0444, else 0777/0666); other creators give a
// regular 0666 file. A name ending in "/" is a directory whatever the attributes say. The result
// always has exactly one file type in S_IFMT.
mode_t modeOf(std::uint8_t creator, std::uint32_t externalAttrs, std::string_view name);

// An MS-DOS date and time read as UTC. Out-of-range fields roll over into the next larger one, so
// the all-zero date and time is 1979-11-30 00:00:00.
Time dosTime(std::uint16_t date, std::uint16_t time);

// A relative slash-separated name: non-empty, no leading or trailing "/", no empty, "." or ".."
// element; the single name "." (the root) is also valid. Bytes are not checked for UTF-8.
bool validName(std::string_view name);

// One central directory record.
struct Entry {
  std::string name;  // as stored, without transcoding
  std::uint16_t versionMadeBy = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t externalAttrs = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t localHeaderOffset = 0;
  Time modTime{};  // extended timestamp when present, else the DOS date and time as UTC
  mode_t mode = 0;  // see modeOf

  std::uint8_t creator() const { return static_cast<std::uint8_t>(versionMadeBy >> 8); }
  bool isDir() const { return zip::isDir(mode); }
  bool isRegular() const { return zip::isRegular(mode); }
  bool encrypted() const { return (flags & 1) != 0; }
};

// What stat says about an open name.
struct FileInfo {
  std::string name;  // last element of the opened name; "." for the root
  std::uint64_t size = 0;  // uncompressed size; 0 for directories
  mode_t mode = 0;
  Time modTime{};  // the Unix epoch for directories that no entry describes
  bool isDir() const { return zip::isDir(mode); }
  bool isRegular() const { return zip::isRegular(mode); }
};

// Where a stored entry's bytes are in the archive file.
struct Region {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

class File;

class Archive : public std::enable_shared_from_this<Archive> {
  struct Token {};

 public:
  // Opens and reads the central directory: "open PATH: reason" or a format error.
  static Result<std::shared_ptr<const Archive>> open(const std::string& path);
  // As open, over a descriptor that the archive then owns (it is closed on failure too). `path`
  // is used in error texts only.
  static Result<std::shared_ptr<const Archive>> fromFd(int fd, std::string path);

  Archive(Token, int fd, std::string path);
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // The entries in archive order.
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  // The file-system view. Opens a valid name (see validName): "." is the root directory; a name
  // is a file when an entry has exactly that name, a directory when an entry has that name plus
  // "/" or when it is a prefix, up to a "/", of an entry's name. When several entries claim one
  // name the first in archive order wins, and an entry wins over an implied directory.
  // Errors: "open NAME: invalid argument"; "open NAME: file does not exist" (kind notExist).
  Result<File> openFile(std::string_view name) const;

  // Access by index into entries(). All of them refuse entries that are not stored (errAlgorithm)
  // or are encrypted (errEncrypted).
  //
  // The data location, from the local header (checked, and cached after the first call).
  Result<Region> region(std::size_t index) const;
  // Reads up to n bytes at `offset` within the entry; fewer only at its end.
  Result<std::size_t> readAt(std::size_t index, char* buf, std::size_t n, std::uint64_t offset) const;
  // Reads the whole entry. The first full read checks the CRC-32 (errChecksum on mismatch); the
  // outcome is kept, so an entry that failed once fails every later read, readAt included.
  Result<std::string> readAll(std::size_t index) const;
  // Checks the CRC-32 by reading the entry in chunks, once; later calls return the kept outcome.
  Result<void> verify(std::size_t index) const;

 private:
  friend class File;
  static constexpr std::uint32_t noEntry = 0xffffffff;  // implied directory
  // Per-entry caches, written at most once by whichever thread gets there first.
  struct State {
    std::atomic<std::uint64_t> dataOffset{0};  // 0: not yet computed (a real one is at least 30)
    std::atomic<std::uint8_t> crc{0};  // 0 unknown, 1 good, 2 bad
  };

  Result<void> load();
  void buildIndex();
  Result<void> checkReadable(std::size_t index) const;

  int fd_;
  std::string path_;
  std::uint64_t dataEnd_ = 0;  // start of the central directory: entry data must end before it
  std::vector<Entry> entries_;
  std::unique_ptr<State[]> states_;
  // Keys view into entries_[i].name, which never change after load.
  std::unordered_map<std::string_view, std::uint32_t> index_;
};

// A name opened in an archive. It keeps the archive alive.
class File {
 public:
  const std::string& name() const { return name_; }
  bool isDir() const { return zip::isDir(mode()); }
  mode_t mode() const;
  FileInfo stat() const;
  // The entry behind this name; nullptr for the root and implied directories.
  const Entry* entry() const;

  // Data access as in Archive for the entry; a directory fails with "read NAME: is a directory".
  Result<Region> region() const;
  Result<std::size_t> readAt(char* buf, std::size_t n, std::uint64_t offset) const;
  Result<std::string> readAll() const;
  Result<void> verify() const;

 private:
  friend class Archive;
  File(std::shared_ptr<const Archive> a, std::uint32_t index, std::string name)
      : archive_(std::move(a)), index_(index), name_(std::move(name)) {}
  Result<std::size_t> dataIndex() const;

  std::shared_ptr<const Archive> archive_;
  std::uint32_t index_;  // Archive::noEntry for the root and implied directories
  std::string name_;
};

}  // namespace dz::zip
