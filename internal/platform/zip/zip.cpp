/*
 * Parses a zip archive's directory from the end of the file into entries, then serves the bytes of
 * stored entries by index or by path. Control starts in Archive::fromFd, where load() must succeed
 * before buildIndex() maps names to entry numbers. Later data access passes through region(),
 * which applies the per-entry checks and finds where the bytes begin. File adds a name and a
 * directory check, then delegates to its Archive. After opening, the per-entry atomics for data
 * offset and CRC outcome are the only state that still changes.
 */
#include "internal/platform/zip/zip.hpp"

#include "internal/platform/zip/format.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace dz::zip {

namespace {

using namespace format;

// The comment length is a 16-bit field, so the search for the end record covers at most 22 + 65535
// = 65557 bytes.
constexpr std::size_t maxCommentLen = 0xffff;

// Values of Archive::State::crc; unknown must stay 0, the value each state starts with.
constexpr std::uint8_t crcUnknown = 0;
constexpr std::uint8_t crcGood = 1;
constexpr std::uint8_t crcBad = 2;

constexpr std::size_t chunkLen = 64 * 1024;

Error formatError() { return invalidData(std::string(errFormat)); }

// Little-endian fields from a bounded byte range. A read past the end sets `ok` to false and
// yields zero, so a parser can read a whole record and test once.
class Bytes {
 public:
  Bytes(const unsigned char* p, std::size_t n) : p_(p), n_(n) {}

  bool ok() const { return ok_; }
  std::size_t left() const { return n_ - pos_; }

  // Width may be at most 8. The bytes 50 4b 03 04 give 0x04034b50. A failed read leaves the
  // position alone, and the failure sticks even if a later, narrower read would fit.
  std::uint64_t uint(std::size_t width) {
    if (!ok_ || left() < width) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t(p_[pos_ + i]) << (8 * i);
    pos_ += width;
    return v;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(uint(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(uint(4)); }
  std::uint64_t u64() { return uint(8); }

  // On failure this reader is marked, while the empty one returned still reports ok() until
  // something is read from it. Callers therefore have to test the parent.
  Bytes sub(std::size_t n) {
    if (!ok_ || left() < n) {
      ok_ = false;
      return Bytes(p_, 0);
    }
    Bytes b(p_ + pos_, n);
    pos_ += n;
    return b;
  }
  std::string_view str(std::size_t n) {
    Bytes b = sub(n);
    return {reinterpret_cast<const char*>(b.p_), b.n_};
  }

 private:
  const unsigned char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Reads exactly n bytes at `offset`; a short read means the file is shorter than its directory says.
Result<void> readFull(int fd, const std::string& path, void* buf, std::size_t n, std::uint64_t offset) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // off_t is signed, so a larger offset would turn negative in the cast below.
    if (offset > std::uint64_t(std::numeric_limits<off_t>::max())) return formatError();
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (got == 0) return formatError();
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

// Continues a running CRC-32: start with 0 and pass each result into the next call, and the chunks
// give the same value as one pass over all the data.
std::uint32_t crcOf(std::uint32_t crc, const char* p, std::size_t n) {
  return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(p), n));
}

// Values of the ZIP64 extra field replace the fields saved as all ones, in this order.
bool applyZip64(Bytes field, Entry& e, bool& needU, bool& needC, bool& needOffset) {
  // The field holds only the values that were saved as all ones, packed without gaps. If just the
  // offset was, the first eight bytes are the offset, so a value that isn't needed must not be
  // read. A flag stays set when its value was missing, which parseExtra turns into an error.
  if (needU) {
    e.uncompressedSize = field.u64();
    needU = !field.ok();
  }
  if (needC) {
    e.compressedSize = field.u64();
    needC = !field.ok();
  }
  if (needOffset) {
    e.localHeaderOffset = field.u64();
    needOffset = !field.ok();
  }
  return field.ok();
}

// Walks the extra fields of a central directory record; a malformed tail is ignored, except that
// ZIP64 values announced by all-ones fields must be there.
Result<void> parseExtra(Bytes extra, Entry& e) {
  // Decided once, before any value is replaced, because a real 64-bit size may itself be
  // 0xffffffff.
  bool needU = e.uncompressedSize == 0xffffffff;
  bool needC = e.compressedSize == 0xffffffff;
  bool needOffset = e.localHeaderOffset == 0xffffffff;
  // Four bytes are the tag and length that start each field; fewer left over can't be one.
  while (extra.left() >= 4) {
    std::uint16_t tag = extra.u16();
    std::uint16_t len = extra.u16();
    Bytes field = extra.sub(len);
    if (!extra.ok()) break;
    if (tag == extraZip64) {
      applyZip64(field, e, needU, needC, needOffset);
    } else if (tag == extraTimestamp) {
      std::uint8_t flags = static_cast<std::uint8_t>(field.uint(1));
      std::uint32_t mtime = field.u32();
      // The seconds are taken as unsigned, so values from 2^31 up are dates after January 2038 and
      // not before 1970. A field too short for flags and time leaves the DOS time in place.
      if ((flags & 1) && field.ok()) e.modTime = Time(std::chrono::seconds(mtime));
    }
  }
  if (needU || needC || needOffset) return formatError();
  return {};
}

mode_t dosAttrMode(bool dir, bool readOnly) {
  if (dir) return S_IFDIR | (readOnly ? 0555 : 0777);
  return S_IFREG | (readOnly ? 0444 : 0666);
}

}  // namespace

mode_t modeOf(std::uint8_t creator, std::uint32_t externalAttrs, std::string_view name) {
  bool slash = !name.empty() && name.back() == '/';
  switch (creator) {
    case creatorUnix:
    case creatorMacOS: {
      // For example, 0x81a40000 >> 16 is 0100644, a regular file with mode 0644.
      mode_t m = externalAttrs >> 16;
      mode_t type = m & S_IFMT;
      // The trailing slash replaces even an explicit type such as a symlink. The mask below keeps
      // the setuid, setgid and sticky bits with the permissions.
      if (slash || type == 0) type = slash ? S_IFDIR : S_IFREG;
      return type | (m & 07777);
    }
    case creatorDos:
    case creatorNtfs:
    case creatorVfat:
      return dosAttrMode(slash || (externalAttrs & 0x10), externalAttrs & 0x01);
    default:
      return dosAttrMode(slash, false);
  }
}

Time dosTime(std::uint16_t date, std::uint16_t time) {
  using namespace std::chrono;
  int month0 = ((date >> 5) & 0x0f) - 1;  // -1 for month 0, which is December of the year before
  // month0 runs from -1 to 14. Month 13 gives month0 = 12, hence January of the next year; month 0
  // gives December of the previous one.
  int y = 1980 + (date >> 9) + (month0 < 0 ? -1 : month0 / 12);
  unsigned m = static_cast<unsigned>((month0 % 12 + 12) % 12 + 1);
  int d = date & 0x1f;
  // Days are added to the first of the month as a plain count, so day 0 becomes the last day of
  // the month before and 31 April becomes 1 May, with no invalid calendar date in between.
  sys_days day = sys_days(year(y) / month(m) / 1) + days(d - 1);
  // Seconds are stored in units of two: a raw 29 means 58.
  return time_point_cast<system_clock::duration>(day + hours(time >> 11) + minutes((time >> 5) & 0x3f) +
                                                 seconds((time & 0x1f) * 2));
}

bool validName(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  std::size_t start = 0;
  while (true) {
    // A leading, doubled or trailing slash shows up as an empty element. In "a/" the second round
    // starts at 2, the end of the name, and substr gives "".
    std::size_t end = name.find('/', start);
    std::string_view elem = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Archive::Archive(Token, int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

Archive::~Archive() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<const Archive>> Archive::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  return fromFd(fd, path);
}

Result<std::shared_ptr<const Archive>> Archive::fromFd(int fd, std::string path) {
  // The archive owns fd from here on, so when load() fails the destructor closes it.
  auto a = std::make_shared<Archive>(Token{}, fd, std::move(path));
  if (auto r = a->load(); !r) return r.error();
  // The index holds views into the entries, so it is built where they finally live.
  a->buildIndex();
  return std::shared_ptr<const Archive>(std::move(a));
}

// Works backwards from the end of the file: end record, optional ZIP64 end record, then the
// directory they locate. Sizes and offsets are compared by subtracting from a limit already
// checked, so that huge values can't wrap around.
Result<void> Archive::load() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return sysError("stat", path_, errno);
  if (st.st_size < 0) return formatError();
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  if (fileSize < endLen) return formatError();

  // The end record is followed only by a comment of at most 65535 bytes.
  std::size_t tailLen = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, endLen + maxCommentLen));
  std::uint64_t tailStart = fileSize - tailLen;
  std::vector<unsigned char> tail(tailLen);
  if (auto r = readFull(fd_, path_, tail.data(), tailLen, tailStart); !r) return r.error();
  // One past the last possible start, since the loop decrements before its body runs. With a tail
  // of exactly 22 bytes, only position 0 is tried.
  std::size_t at = tailLen - endLen + 1;
  bool found = false;
  while (at-- > 0) {
    Bytes b(tail.data() + at, tailLen - at);
    if (b.u32() != sigEnd) continue;
    // The comment length is the last two bytes of the fixed record. A signature whose comment
    // would run past the end of the file is passed over and the search goes on; bytes after the
    // comment are accepted.
    Bytes c(tail.data() + at + endLen - 2, 2);
    if (at + endLen + c.u16() <= tailLen) {
      found = true;
      break;
    }
  }
  if (!found) return formatError();
  std::uint64_t endPos = tailStart + at;

  Bytes end(tail.data() + at, tailLen - at);
  end.u32();  // signature
  end.u16();  // this disk
  end.u16();  // disk of the central directory
  end.u16();  // entries on this disk
  std::uint64_t count = end.u16();
  std::uint64_t dirSize = end.u32();
  std::uint64_t dirOffset = end.u32();
  (void)end.str(end.u16());  // the archive comment: only its length is checked
  if (!end.ok()) return formatError();
  std::uint64_t dirLimit = endPos;  // the directory ends before the first end record

  // A ZIP64 locator right before the end record points to the ZIP64 end record, whose values win.
  if (endPos >= locator64Len) {
    unsigned char loc[locator64Len];
    if (auto r = readFull(fd_, path_, loc, sizeof loc, endPos - locator64Len); !r) return r.error();
    Bytes l(loc, sizeof loc);
    if (l.u32() == sigLocator64) {
      l.u32();  // disk of the ZIP64 end record
      std::uint64_t end64Pos = l.u64();
      std::uint64_t locPos = endPos - locator64Len;
      // The whole ZIP64 record must fit before the locator. The first test keeps the subtraction
      // from wrapping.
      if (end64Pos > locPos || locPos - end64Pos < end64Len) return formatError();
      unsigned char rec[end64Len];
      if (auto r = readFull(fd_, path_, rec, sizeof rec, end64Pos); !r) return r.error();
      Bytes e(rec, sizeof rec);
      std::uint32_t sig = e.u32();
      std::uint64_t recSize = e.u64();
      e.u16();  // version made by
      e.u16();  // version needed
      e.u32();  // this disk
      e.u32();  // disk of the central directory
      e.u64();  // entries on this disk
      count = e.u64();
      dirSize = e.u64();
      dirOffset = e.u64();
      // The stored record size leaves out the signature and the size field itself, 12 bytes, so
      // the smallest valid one is 56 - 12 = 44. A larger one is accepted as long as the record
      // ends by the locator.
      if (sig != sigEnd64 || recSize < end64Len - 12 || recSize > locPos - end64Pos - 12) return formatError();
      dirLimit = end64Pos;
    }
  }

  if (dirOffset > dirLimit || dirSize > dirLimit - dirOffset) return formatError();
  // Each record takes at least centralLen bytes, which bounds the count by the file size.
  if (count > dirSize / centralLen || count >= noEntry) return formatError();
  dataEnd_ = dirOffset;

  std::vector<unsigned char> dir(static_cast<std::size_t>(dirSize));
  if (auto r = readFull(fd_, path_, dir.data(), dir.size(), dirOffset); !r) return r.error();
  Bytes d(dir.data(), dir.size());
  entries_.reserve(static_cast<std::size_t>(count));
  // Fields are read without single checks; the test of d.ok() after the comment covers them all,
  // because a failure sticks.
  for (std::uint64_t i = 0; i < count; ++i) {
    Entry e;
    std::uint32_t sig = d.u32();
    e.versionMadeBy = d.u16();
    d.u16();  // version needed
    e.flags = d.u16();
    e.method = d.u16();
    std::uint16_t dosT = d.u16();
    std::uint16_t dosD = d.u16();
    e.crc32 = d.u32();
    e.compressedSize = d.u32();
    e.uncompressedSize = d.u32();
    std::uint16_t nameLen = d.u16();
    std::uint16_t extraLen = d.u16();
    std::uint16_t commentLen = d.u16();
    d.u16();  // disk
    d.u16();  // internal attributes
    e.externalAttrs = d.u32();
    e.localHeaderOffset = d.u32();
    // Copied, because the directory buffer is gone when load() returns.
    e.name = std::string(d.str(nameLen));
    Bytes extra = d.sub(extraLen);
    d.sub(commentLen);
    if (!d.ok() || sig != sigCentral) return formatError();
    // The DOS time goes in first so that an extended timestamp can replace it. parseExtra must
    // also run before the bounds check below, which needs the real 64-bit sizes and offset.
    e.modTime = dosTime(dosD, dosT);
    if (auto r = parseExtra(extra, e); !r) return r.error();
    e.mode = modeOf(e.creator(), e.externalAttrs, e.name);
    // Local headers and data precede the central directory.
    if (e.localHeaderOffset > dataEnd_ || dataEnd_ - e.localHeaderOffset < localLen ||
        e.compressedSize > dataEnd_ - e.localHeaderOffset - localLen)
      return formatError();
    entries_.push_back(std::move(e));
  }
  // More records than the end record counts.
  if (d.left() >= 4 && d.u32() == sigCentral) return formatError();

  // Allocated once at the final size, since atomics can't be moved as a growing vector would
  // require.
  states_ = std::make_unique<State[]>(entries_.size());
  return {};
}

// For "a/b/c.txt" this adds "a" and "a/b" as implied directories, then the full name with its
// entry number.
void Archive::buildIndex() {
  index_.reserve(entries_.size());
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    // The key points into the entry's own string, so entries_ must not be resized or moved
    // afterwards; a short name may be stored inside the string object itself.
    std::string_view key = entries_[i].name;
    // "dir/" is indexed as "dir", the only form of the name that validName accepts.
    if (key.ends_with('/')) key.remove_suffix(1);
    for (std::size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1))
      index_.try_emplace(key.substr(0, slash), noEntry);
    // Left by an entry with no name or named "/", which can't be opened.
    if (key.empty()) continue;
    auto [it, inserted] = index_.try_emplace(key, i);
    // Only an implied directory gives way to an entry; a number from an earlier entry stays.
    if (!inserted && it->second == noEntry) it->second = i;
  }
}

Result<File> Archive::openFile(std::string_view name) const {
  // Entries with names such as "../x" are still listed by entries(), but this test keeps them from
  // being opened by name.
  if (!validName(name)) return Error("open " + std::string(name) + ": invalid argument", ErrorKind::other, EINVAL);
  // Answered before the lookup, so an entry that is itself called "." can't take the place of the
  // root.
  if (name == ".") return File(shared_from_this(), noEntry, std::string(name));
  auto it = index_.find(name);
  if (it == index_.end())
    return Error("open " + std::string(name) + ": file does not exist", ErrorKind::notExist, ENOENT);
  return File(shared_from_this(), it->second, std::string(name));
}

Result<void> Archive::checkReadable(std::size_t index) const {
  // at() throws for an index out of range; callers rely on that and use plain indexing afterwards.
  const Entry& e = entries_.at(index);
  if (e.method != methodStore) return failure(std::string(errAlgorithm));
  if (e.encrypted()) return failure(std::string(errEncrypted));
  // Stored bytes are handed out as they are, so the two sizes have to agree; region() checks the
  // compressed one against the file and returns the uncompressed one.
  if (e.compressedSize != e.uncompressedSize) return formatError();
  if (states_[index].crc.load(std::memory_order_acquire) == crcBad) return invalidData(std::string(errChecksum));
  return {};
}

Result<Region> Archive::region(std::size_t index) const {
  if (auto r = checkReadable(index); !r) return r.error();
  const Entry& e = entries_[index];
  State& s = states_[index];
  std::uint64_t offset = s.dataOffset.load(std::memory_order_acquire);
  // Threads that arrive here together each read the header and store the same offset, so no lock
  // is needed.
  if (offset == 0) {
    unsigned char h[localLen];
    if (auto r = readFull(fd_, path_, h, sizeof h, e.localHeaderOffset); !r) return r.error();
    Bytes b(h, sizeof h);
    std::uint32_t sig = b.u32();
    // Skips from byte 4 to byte 26, where the name length is. The local lengths are used because
    // the local extra field may differ from the one in the directory.
    b.sub(22);
    std::uint64_t nameLen = b.u16();
    std::uint64_t extraLen = b.u16();
    if (sig != sigLocal) return formatError();
    // load() made sure that the fixed header and the data fit before the directory.
    std::uint64_t room = dataEnd_ - e.localHeaderOffset - localLen;
    if (nameLen + extraLen > room || e.compressedSize > room - nameLen - extraLen) return formatError();
    // A header at 0 with a 5-byte name and no extra field puts the data at 35.
    offset = e.localHeaderOffset + localLen + nameLen + extraLen;
    s.dataOffset.store(offset, std::memory_order_release);
  }
  return Region{fd_, offset, e.uncompressedSize};
}

Result<std::size_t> Archive::readAt(std::size_t index, char* buf, std::size_t n, std::uint64_t offset) const {
  auto r = region(index);
  if (!r) return r.error();
  // Reading at or past the end gives 0 bytes, not an error; it also keeps the subtraction below
  // from wrapping.
  if (offset >= r->size) return std::size_t{0};
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, r->size - offset));
  // No CRC is computed for a partial read; only a mismatch already found by readAll() or verify()
  // makes it fail, through region().
  if (auto rr = readFull(fd_, path_, buf, n, r->offset + offset); !rr) return rr.error();
  return n;
}

Result<std::string> Archive::readAll(std::size_t index) const {
  auto r = region(index);
  if (!r) return r.error();
  // The size was checked against the file size, which bounds this allocation.
  std::string data(static_cast<std::size_t>(r->size), '\0');
  if (auto rr = readFull(fd_, path_, data.data(), data.size(), r->offset); !rr) return rr.error();
  State& s = states_[index];
  // Once the outcome is known, later calls still read the data but skip the CRC.
  if (s.crc.load(std::memory_order_acquire) == crcUnknown) {
    bool good = crcOf(0, data.data(), data.size()) == entries_[index].crc32;
    s.crc.store(good ? crcGood : crcBad, std::memory_order_release);
  }
  if (s.crc.load(std::memory_order_acquire) == crcBad) return invalidData(std::string(errChecksum));
  return data;
}

Result<void> Archive::verify(std::size_t index) const {
  auto r = region(index);
  if (!r) return r.error();
  State& s = states_[index];
  if (s.crc.load(std::memory_order_acquire) == crcUnknown) {
    // An entry of 150000 bytes is read as 65536, 65536 and 18928. An empty one gets an empty
    // buffer, skips the loop and compares a CRC of 0.
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(r->size, chunkLen)));
    std::uint32_t crc = 0;
    for (std::uint64_t done = 0; done < r->size;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), r->size - done));
      if (auto rr = readFull(fd_, path_, buf.data(), n, r->offset + done); !rr) return rr.error();
      crc = crcOf(crc, buf.data(), n);
      done += n;
    }
    s.crc.store(crc == entries_[index].crc32 ? crcGood : crcBad, std::memory_order_release);
  }
  if (s.crc.load(std::memory_order_acquire) == crcBad) return invalidData(std::string(errChecksum));
  return {};
}

mode_t File::mode() const {
  if (index_ == Archive::noEntry) return S_IFDIR | 0555;
  return archive_->entries_[index_].mode;
}

// The pointer leads into the archive's entries, so it must not be used after the last reference to
// the archive is gone.
const Entry* File::entry() const {
  return index_ == Archive::noEntry ? nullptr : &archive_->entries_[index_];
}

FileInfo File::stat() const {
  FileInfo fi;
  std::size_t slash = name_.rfind('/');
  fi.name = slash == std::string::npos ? name_ : name_.substr(slash + 1);
  fi.mode = mode();
  if (const Entry* e = entry()) {
    fi.modTime = e->modTime;
    // isDir() looks at fi.mode, which therefore has to be set before this.
    if (!fi.isDir()) fi.size = e->uncompressedSize;
  }
  return fi;
}

// Every data method goes through here first. The root and implied directories have a directory
// mode, so noEntry is turned away before it could be used as an index.
Result<std::size_t> File::dataIndex() const {
  if (isDir()) return Error("read " + name_ + ": is a directory", ErrorKind::other, EISDIR);
  return std::size_t{index_};
}

// The descriptor in the result still belongs to the archive: don't close it, and keep the archive
// alive while using it.
Result<Region> File::region() const {
  auto i = dataIndex();
  if (!i) return i.error();
  return archive_->region(*i);
}

Result<std::size_t> File::readAt(char* buf, std::size_t n, std::uint64_t offset) const {
  auto i = dataIndex();
  if (!i) return i.error();
  return archive_->readAt(*i, buf, n, offset);
}

Result<std::string> File::readAll() const {
  auto i = dataIndex();
  if (!i) return i.error();
  return archive_->readAll(*i);
}

Result<void> File::verify() const {
  auto i = dataIndex();
  if (!i) return i.error();
  return archive_->verify(*i);
}

}  // namespace dz::zip
