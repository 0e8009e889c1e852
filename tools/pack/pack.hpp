// The publisher's packer: turns a docs build folder into the files that the update server
// publishes, "<version>.zip.xz" and "latest.json".
#pragma once

#include "internal/platform/base/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace pack {

// Uncompressed bytes per xz block. Fixed, so that the package does not depend on how many threads
// compress it.
inline constexpr std::uint64_t xzBlockSize = 16 << 20;

struct Options {
  std::string source;   // the docs build folder
  std::string output;   // where the package and the manifest go; created when missing
  std::string version;  // content version of the package
  std::uint32_t threads = 0;  // xz threads; 0 is one per core
  std::uint32_t preset = 6;   // xz preset, 0 to 9
  // Packs a build none of whose pages or scripts reaches the update endpoint; its readers could
  // then never update again, so this takes an explicit choice.
  bool allowNoUpdates = false;
};

// Optional progress callbacks: files written into the archive, then archive bytes compressed.
struct Progress {
  std::function<void(std::size_t done, std::size_t total)> files;
  std::function<void(std::uint64_t done, std::uint64_t total)> compressed;
};

struct Summary {
  std::string version;
  std::size_t files = 0;
  std::uint64_t unpackedSize = 0;  // bytes of the zip archive
  std::uint64_t size = 0;          // bytes of the package
  std::string sha256;              // of the package, 64 lower-case hexadecimal digits
  std::string package;             // path of the package
  std::string manifest;            // path of latest.json
};

// The content version for a moment: its UTC date and time as YYYYMMDDHHMMSS.
std::string versionAt(std::chrono::system_clock::time_point t);

// The text of latest.json: compact, keys in byte order, one line feed.
std::string manifestText(const Summary& s);

// Packs `options.source` into `options.output`. Refuses a folder that the server would not accept,
// naming the problem and the file, and (unless allowed) one whose pages never reach the update
// endpoint. The package and then the manifest are renamed into place only
// once complete; on failure neither is touched and no temporary file is left behind.
dz::Result<Summary> run(const Options& options, const Progress& progress = {});

}  // namespace pack
