// A writer of zip archives whose entries are regular files stored without compression.
//
// Every entry is written by a Unix creator with mode 0644, the modification time as an MS-DOS date
// and time (UTC) and as an extended timestamp, and the UTF-8 flag when its name is not plain ASCII.
// ZIP64 fields and end records appear only where a count, size or offset does not fit the classic
// fields. The archive holds nothing else (no directory entries, no comment, no other time), so the
// same entries give the same bytes.
//
// File data is streamed from a descriptor through one fixed buffer; only the central directory
// records (a few dozen bytes per entry) stay in memory until finish().
#pragma once

#include "internal/platform/base/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace dz::zipwrite {

using Time = std::chrono::system_clock::time_point;

// Pulls up to n bytes of an entry's data into buf; 0 means the data has ended.
using Source = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

struct Options {
  // ZIP64 fields for every entry and the ZIP64 end records even where the values fit in 32 bits;
  // a valid layout that readers must accept, and the way to reach it without a 4 GiB archive.
  bool forceZip64 = false;
};

// The MS-DOS date and time of `t` read as UTC, in whole seconds rounded down to even ones; times
// before 1980 become 1980-01-01 00:00:00, times after 2107 the last second of 2107.
struct DosDateTime {
  std::uint16_t date = 0;
  std::uint16_t time = 0;
};
DosDateTime dosDateTime(Time t);

// The Unix time of `t` for the extended timestamp, in whole seconds rounded down and clamped to
// 0..2^31-1, so that readers taking the field as signed and those taking it as unsigned agree.
std::uint32_t unixTime(Time t);

class Writer {
 public:
  // Writes the archive into `fd` from offset 0 on. The descriptor must be a regular file open for
  // writing (a local header is completed once its entry's CRC-32 is known); it stays the caller's.
  // `path` is used in error texts only.
  Writer(int fd, std::string path, Options options = {});
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Adds an entry with the next `size` bytes read from `src`. The source must hold exactly that
  // many: "zip: NAME: source ended after N of SIZE bytes" / "zip: NAME: source holds more than SIZE
  // bytes". The name must be a valid relative path in UTF-8 of at most 65535 bytes, used once:
  // "zip: invalid entry name NAME" / "zip: duplicate entry name NAME".
  Result<void> add(std::string_view name, Time modTime, int src, std::uint64_t size);
  // As above, with the bytes pulled from `src` (which may, say, hash or decompress them on the way).
  Result<void> add(std::string_view name, Time modTime, const Source& src, std::uint64_t size);
  // Adds an entry holding `data`.
  Result<void> add(std::string_view name, Time modTime, std::string_view data);

  // Writes the central directory and the end records; returns the archive's length. After an
  // error of add() or finish() the archive is incomplete and every later call fails.
  Result<std::uint64_t> finish();

  std::size_t entries() const { return records_.size(); }
  // The CRC-32 of the last entry added (0 before the first).
  std::uint32_t lastCrc() const { return records_.empty() ? 0 : records_.back().crc; }
  // Bytes of the archive so far.
  std::uint64_t size() const { return offset_; }

 private:
  struct Record {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    DosDateTime dos;
    std::uint32_t mtime = 0;
  };

  Result<void> begin(std::string_view name, Time modTime, std::uint64_t size);
  void end(std::uint32_t crc);
  Result<void> put(std::string_view bytes);
  Result<void> flush();
  Result<void> patch(std::uint64_t at, std::uint32_t value);
  Result<void> failed(Error e);
  bool zip64Sizes(std::uint64_t size) const;
  bool zip64Offset(std::uint64_t offset) const;

  int fd_;
  std::string path_;
  Options options_;
  std::vector<char> buf_;  // bytes not yet written; they start at bufStart_
  std::uint64_t bufStart_ = 0;
  std::uint64_t offset_ = 0;  // end of the archive so far
  std::vector<Record> records_;
  std::unordered_set<std::string> names_;
  bool broken_ = false;
  bool finished_ = false;
};

}  // namespace dz::zipwrite
