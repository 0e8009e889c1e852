/*
 * Builds a zip archive of uncompressed entries at absolute positions of a descriptor, through a
 * single output buffer. Each add() has begin() queue a local header with a zero CRC, passes the
 * data through the buffer, then records the CRC and patches it into the header. finish() turns the
 * records kept along the way into the central directory and end records, and may succeed once.
 * Between calls offset_ equals bufStart_ plus the buffer's length, which is how positions are
 * found and how patch() chooses between memory and file. A failed write or source sets broken_,
 * after which begin() and finish() refuse to run.
 */
#include "internal/platform/zipwrite/zipwrite.hpp"

#include "internal/platform/text/text.hpp"
#include "internal/platform/zip/format.hpp"
#include "internal/platform/zip/zip.hpp"

#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dz::zipwrite {

namespace {

using namespace dz::zip::format;
constexpr std::uint16_t flagUtf8 = 1 << 11;
constexpr std::uint16_t versionMadeBy = (3 << 8) | 63;  // Unix, format 6.3 (UTF-8 names)
constexpr std::uint16_t versionStored = 10;
constexpr std::uint16_t versionZip64 = 45;
// The mode sits in the upper 16 bits: 0100644 octal is 0x81a4, giving 0x81a40000. The cast comes
// before the shift because that value would overflow a signed int.
constexpr std::uint32_t externalAttrs = static_cast<std::uint32_t>(S_IFREG | 0644) << 16;
constexpr std::uint32_t max32 = 0xffffffff;
constexpr std::uint16_t max16 = 0xffff;
// Signature 4, then version, flags, method, time and date at 2 bytes each make 14. This must
// follow the field order in begin().
constexpr std::size_t localOffsetOfCrc = 14;
constexpr std::size_t bufferSize = 1 << 20;

// Little-endian fields appended to a header under construction.
struct Out {
  std::string s;
  Out& u16(std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
    return *this;
  }
  Out& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v & 0xffff)).u16(static_cast<std::uint16_t>(v >> 16)); }
  Out& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v & max32)).u32(static_cast<std::uint32_t>(v >> 32)); }
  Out& bytes(std::string_view b) {
    s.append(b);
    return *this;
  }
};

// Passing the previous result as crc continues the checksum over the next chunk; 0 starts a new
// one.
std::uint32_t crcOf(std::uint32_t crc, const char* p, std::size_t n) {
  return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(p), n));
}

// Without the cast, bytes from 0x80 up would be negative where char is signed and would pass as
// ASCII.
bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string timestampExtra(std::uint32_t mtime) {
  Out x;
  // The length 5 counts one flag byte and the four bytes of mtime.
  x.u16(extraTimestamp).u16(5).bytes(std::string_view("\x01", 1)).u32(mtime);  // flag: mtime only
  return x.s;
}

}  // namespace

DosDateTime dosDateTime(Time t) {
  using namespace std::chrono;
  const sys_seconds first = sys_days(year(1980) / January / 1);
  const sys_seconds last = sys_days(year(2108) / January / 1) - seconds(1);
  // Clamping keeps the year offset within 0..127, the seven bits it has in the date field.
  const sys_seconds s = std::clamp(floor<seconds>(t), first, last);
  const sys_days day = floor<days>(s);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(s - day);
  DosDateTime d;
  // For 2024-03-15 13:45:31 the date is 44<<9 | 3<<5 | 15 = 0x586f, and the time below is 13<<11 |
  // 45<<5 | 15 = 0x6daf.
  d.date = static_cast<std::uint16_t>(((static_cast<int>(ymd.year()) - 1980) << 9) |
                                      (static_cast<unsigned>(ymd.month()) << 5) | static_cast<unsigned>(ymd.day()));
  d.time = static_cast<std::uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                      (hms.seconds().count() / 2));
  return d;
}

std::uint32_t unixTime(Time t) {
  const auto s = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(s, 0, 0x7fffffff));
}

Writer::Writer(int fd, std::string path, Options options) : fd_(fd), path_(std::move(path)), options_(options) {
  buf_.reserve(bufferSize);
}

// The comparison includes max32 itself, because 0xffffffff in a 32-bit field means that the real
// value is in the ZIP64 extra field.
bool Writer::zip64Sizes(std::uint64_t size) const { return options_.forceZip64 || size >= max32; }
bool Writer::zip64Offset(std::uint64_t offset) const { return options_.forceZip64 || offset >= max32; }

Result<void> Writer::failed(Error e) {
  broken_ = true;
  return e;
}

Result<void> Writer::flush() {
  std::size_t done = 0;
  while (done < buf_.size()) {
    // pwrite may take only part of the buffer, so the loop goes on from done. It leaves the
    // descriptor's file position alone, so patch() cannot disturb later flushes.
    ssize_t n = ::pwrite(fd_, buf_.data() + done, buf_.size() - done, static_cast<off_t>(bufStart_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path_, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  bufStart_ += buf_.size();
  buf_.clear();
  return {};
}

Result<void> Writer::put(std::string_view bytes) {
  // A piece is never split: the buffer is emptied first if the piece does not fit, and one larger
  // than bufferSize makes the buffer grow for a while.
  if (buf_.size() + bytes.size() > bufferSize) {
    if (auto r = flush(); !r) return r;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  offset_ += bytes.size();
  return {};
}

// Overwrites four bytes already written, in the buffer when they are still there.
Result<void> Writer::patch(std::uint64_t at, std::uint32_t value) {
  Out o;
  o.u32(value);
  // Headers enter the buffer whole and flush() writes all of it, so the four bytes are either all
  // in memory or all in the file.
  if (at >= bufStart_) {
    std::memcpy(buf_.data() + (at - bufStart_), o.s.data(), 4);
    return {};
  }
  for (;;) {
    ssize_t n = ::pwrite(fd_, o.s.data(), 4, static_cast<off_t>(at));
    if (n == 4) return {};
    if (n < 0 && errno == EINTR) continue;
    return sysError("write", path_, n < 0 ? errno : EIO);
  }
}

// Checks the name and writes the local header with a CRC-32 of zero, completed by end().
Result<void> Writer::begin(std::string_view name, Time modTime, std::uint64_t size) {
  if (broken_ || finished_) return failure("zip: " + path_ + ": archive is no longer writable");
  // The length limit comes from the 16-bit name length field. A refused name returns before any
  // record or byte is added and leaves broken_ unset.
  if (!zip::validName(name) || name == "." || !text::validUtf8(name) || name.size() > max16) {
    return failure("zip: invalid entry name " + text::quote(name));
  }
  if (!names_.emplace(name).second) return failure("zip: duplicate entry name " + text::quote(name));

  Record rec;
  rec.name = std::string(name);
  rec.size = size;
  rec.offset = offset_;
  rec.dos = dosDateTime(modTime);
  rec.mtime = unixTime(modTime);
  const bool sizes64 = zip64Sizes(size);
  // A large offset alone raises the version here too, although this header has no offset field, so
  // that it matches the version in the central directory.
  const bool any64 = sizes64 || zip64Offset(rec.offset);

  Out extra;
  if (sizes64) extra.u16(extraZip64).u16(16).u64(size).u64(size);
  extra.bytes(timestampExtra(rec.mtime));
  Out h;
  h.u32(sigLocal).u16(any64 ? versionZip64 : versionStored).u16(ascii(name) ? 0 : flagUtf8).u16(zip::methodStore);
  h.u16(rec.dos.time).u16(rec.dos.date).u32(0);
  const std::uint32_t size32 = sizes64 ? max32 : static_cast<std::uint32_t>(size);
  h.u32(size32).u32(size32).u16(static_cast<std::uint16_t>(name.size())).u16(static_cast<std::uint16_t>(extra.s.size()));
  h.bytes(name).bytes(extra.s);
  // The record goes in before the header is written; end() and the CRC patch rely on it being the
  // last one.
  records_.push_back(std::move(rec));
  if (auto r = put(h.s); !r) return failed(r.error());
  return {};
}

void Writer::end(std::uint32_t crc) { records_.back().crc = crc; }

Result<void> Writer::add(std::string_view name, Time modTime, std::string_view data) {
  if (auto r = begin(name, modTime, data.size()); !r) return r;
  if (auto r = put(data); !r) return failed(r.error());
  const std::uint32_t crc = crcOf(0, data.data(), data.size());
  end(crc);
  if (auto r = patch(records_.back().offset + localOffsetOfCrc, crc); !r) return failed(r.error());
  return {};
}

Result<void> Writer::add(std::string_view name, Time modTime, int src, std::uint64_t size) {
  // The lambda holds name as a view, which is enough because the source is used only during this
  // call.
  return add(name, modTime, Source([src, name](char* buf, std::size_t n) -> Result<std::size_t> {
    for (;;) {
      ssize_t got = ::read(src, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return sysError("read", text::quote(name), errno);
    }
  }), size);
}

Result<void> Writer::add(std::string_view name, Time modTime, const Source& src, std::uint64_t size) {
  if (auto r = begin(name, modTime, size); !r) return r;
  const std::string shown = "zip: " + text::quote(name) + ": ";
  std::uint32_t crc = 0;
  std::uint64_t left = size;
  // Reads straight into the free end of the output buffer; one byte more is asked for at the end
  // so that a source longer than announced is noticed.
  while (true) {
    // begin() has just put a header, flushing first if the buffer was too full, so the size here
    // is at most bufferSize and room cannot wrap around.
    if (buf_.size() == bufferSize) {
      if (auto r = flush(); !r) return failed(r.error());
    }
    const std::size_t room = bufferSize - buf_.size();
    const std::size_t want = left == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
    const std::size_t at = buf_.size();
    buf_.resize(at + want);
    auto got = src(buf_.data() + at, want);
    const std::size_t n = got ? std::min(*got, want) : 0;
    // Drops the part the source did not fill. On an error n is 0, so nothing of the failed read
    // stays.
    buf_.resize(at + n);
    if (!got) return failed(got.error());
    if (left == 0) {
      if (n > 0) return failed(failure(shown + "source holds more than " + std::to_string(size) + " bytes"));
      break;
    }
    if (n == 0) {
      return failed(failure(shown + "source ended after " + std::to_string(size - left) + " of " +
                            std::to_string(size) + " bytes"));
    }
    // The checksum is taken before the next flush() clears these bytes.
    crc = crcOf(crc, buf_.data() + at, n);
    left -= n;
    offset_ += n;
  }
  end(crc);
  if (auto r = patch(records_.back().offset + localOffsetOfCrc, crc); !r) return failed(r.error());
  return {};
}

Result<std::uint64_t> Writer::finish() {
  if (broken_ || finished_) return failure("zip: " + path_ + ": archive is no longer writable");
  finished_ = true;
  // Because this is set up front, the error returns below need not go through failed().
  broken_ = true;  // until the end records are out
  const std::uint64_t dirOffset = offset_;
  for (const Record& rec : records_) {
    const bool sizes64 = zip64Sizes(rec.size);
    const bool offset64 = zip64Offset(rec.offset);
    Out extra;
    if (sizes64 || offset64) {
      // The field holds only the values that overflow: 16 bytes for the two sizes, 8 for the
      // offset, 24 for both, always sizes first.
      extra.u16(extraZip64).u16(static_cast<std::uint16_t>((sizes64 ? 16 : 0) + (offset64 ? 8 : 0)));
      if (sizes64) extra.u64(rec.size).u64(rec.size);
      if (offset64) extra.u64(rec.offset);
    }
    extra.bytes(timestampExtra(rec.mtime));
    const std::uint32_t size32 = sizes64 ? max32 : static_cast<std::uint32_t>(rec.size);
    Out h;
    h.u32(sigCentral).u16(versionMadeBy).u16(sizes64 || offset64 ? versionZip64 : versionStored);
    h.u16(ascii(rec.name) ? 0 : flagUtf8).u16(zip::methodStore).u16(rec.dos.time).u16(rec.dos.date);
    h.u32(rec.crc).u32(size32).u32(size32);
    h.u16(static_cast<std::uint16_t>(rec.name.size())).u16(static_cast<std::uint16_t>(extra.s.size()));
    h.u16(0).u16(0).u16(0).u32(externalAttrs);  // comment length, disk, internal attributes
    h.u32(offset64 ? max32 : static_cast<std::uint32_t>(rec.offset)).bytes(rec.name).bytes(extra.s);
    if (auto r = put(h.s); !r) return r.error();
  }
  const std::uint64_t count = records_.size();
  // Taken before the tail is queued, so it covers the directory records only.
  const std::uint64_t dirSize = offset_ - dirOffset;
  const bool force = options_.forceZip64;
  const bool count64 = force || count >= max16;
  const bool dirSize64 = force || dirSize >= max32;
  const bool dirOffset64 = force || dirOffset >= max32;
  Out tail;
  // One overflowing value brings in both ZIP64 records, yet each classic field is judged alone:
  // 70000 small entries give a count of 0xffff beside the real directory size and offset.
  if (count64 || dirSize64 || dirOffset64) {
    const std::uint64_t end64At = offset_;
    // 44 is the record's length after its signature and this length field: 2+2+4+4 bytes, then
    // four 8-byte values.
    tail.u32(sigEnd64).u64(44).u16(versionMadeBy).u16(versionZip64).u32(0).u32(0);
    tail.u64(count).u64(count).u64(dirSize).u64(dirOffset);
    tail.u32(sigLocator64).u32(0).u64(end64At).u32(1);
  }
  const auto count16 = static_cast<std::uint16_t>(count64 ? max16 : count);
  tail.u32(sigEnd).u16(0).u16(0).u16(count16).u16(count16);
  tail.u32(dirSize64 ? max32 : static_cast<std::uint32_t>(dirSize));
  tail.u32(dirOffset64 ? max32 : static_cast<std::uint32_t>(dirOffset)).u16(0);
  if (auto r = put(tail.s); !r) return r.error();
  if (auto r = flush(); !r) return r.error();
  broken_ = false;
  return offset_;
}

}  // namespace dz::zipwrite
