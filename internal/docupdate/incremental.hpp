// Incremental releases: the per-entry index of a content archive that the packer publishes beside
// the package, and the names of the files it refers to. The packer writes it, the application
// reads it (reader::installIncremental), so both share this one definition.
//
// The index is JSON, xz-compressed, named "<version>.index.json.xz":
//   {"bases":["<version>",...],"entries":[["<name>",<size>,<mtime>,"<sha256>",<blob size>],...],
//    "format":1,"version":"<version>"}
// Entries are in archive order. <mtime> is the entry's modification time in whole seconds since
// the Unix epoch, the time the packer gave the zip writer, so an archive written from the index
// again is byte for byte the packer's. <sha256> is the digest of the entry's bytes; the file
// "entries/<sha256>.xz" holds them xz-compressed and is <blob size> bytes long. A blob size of 0
// means no such file is published: every base release holds that entry under the same name with
// the same bytes. `bases` are the releases an application may build this archive from.
#pragma once

#include "internal/platform/base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace docupdate {

struct indexEntry {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::int64_t blobSize = 0;
};

struct contentIndex {
  std::string version;
  std::vector<std::string> bases;
  std::vector<indexEntry> entries;
};

inline std::string indexFileName(std::string_view version) { return std::string(version) + ".index.json.xz"; }
inline std::string blobFileName(std::string_view sha256) { return "entries/" + std::string(sha256) + ".xz"; }

// 64 lower-case hexadecimal digits: a SHA-256 digest in the form every check compares.
bool isLowerHexDigest(std::string_view s);

// Compact JSON, keys in byte order, one line feed.
std::string encodeIndex(const contentIndex& index);

// Decodes and checks an index: "增量索引无效" unless every field has its form and every bound of a
// content archive holds (entry count, names, sizes).
dz::Result<contentIndex> decodeIndex(std::string_view text);

}  // namespace docupdate
