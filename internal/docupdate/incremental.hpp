// Incremental releases: the per-entry index of a content archive that the packer publishes beside
// the package, and the names of the files it refers to. The packer writes it, the application
// reads it (reader::installIncremental), so both share this one definition.
//
// The index is JSON, xz-compressed, named "<version>.index.json.xz":
//   {"bases":["<version>",...],
//    "entries":[["<name>",<size>,<mtime>,<crc32>,"<sha256>",<blob size>],...],
//    "format":1,"version":"<version>"}
// Entries are in archive order. <mtime> is the entry's modification time in whole seconds since
// the Unix epoch, the time the packer gave the zip writer, so an archive written from the index
// again is byte for byte the packer's. <crc32> is the entry's CRC-32 as the archive records it:
// an application takes an entry from the archive it serves when that holds the same name with
// the same size and CRC-32, and checks the CRC-32 of the bytes it copies. Any other entry comes
// from the file "entries/<sha256>.xz", the entry's bytes xz-compressed, <blob size> bytes long,
// whose content must have that SHA-256. A blob size of 0 (and an empty digest) means no such
// file is published: every base release holds that entry with the same name and bytes. Whatever
// the entries, the assembled archive must then match the manifest's SHA-256 of the whole archive.
// `bases` are the releases an application may build this archive from.
//
// The application's built-in site comes with an index of the same form ("<site folder>.index.json",
// not compressed, no bases, no entry files) that also names the archive's length and SHA-256: the
// archive that the packer's -builtin makes of that folder, which a patch may take as its reference.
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
  std::uint32_t crc32 = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits; empty when no entry file is published
  std::int64_t blobSize = 0;
};

struct contentIndex {
  // The archive the entries make, when the index describes one to rebuild (the application's
  // built-in site, "<site folder>.index.json" beside it): its SHA-256 and length. Encoded as
  // "archiveSha256" and "archiveSize" only when set.
  std::string archiveSha256;
  std::uint64_t archiveSize = 0;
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
