// The publisher's packer: turns a docs build folder into the files that the update server
// publishes, "<version>.zip.xz" and "latest.json" (with "latest.json.sig" when it signs), and
// makes the Ed25519 key pairs it signs with.
#pragma once

#include "internal/docupdate/update.hpp"
#include "internal/platform/base/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pack {

// Uncompressed bytes per xz block. Fixed, so that the package does not depend on how many threads
// compress it.
inline constexpr std::uint64_t xzBlockSize = 16 << 20;

// The files a docs build must hold by default: those the application checks unless its product
// names its own list.
std::vector<std::string> defaultRequiredFiles();

struct Options {
  std::string source;   // the docs build folder
  std::string output;   // where the package and the manifest go; created when missing
  std::string version;  // content version of the package
  std::uint32_t threads = 0;  // xz threads; 0 is one per core
  std::uint32_t preset = 6;   // xz preset, 0 to 9
  // Packs a build none of whose pages or scripts reaches the update endpoint; its readers could
  // then never update again, so this takes an explicit choice.
  bool allowNoUpdates = false;
  // The files the build must hold, each a non-empty regular file: the product's list, for the
  // application refuses a package without them.
  std::vector<std::string> required = defaultRequiredFiles();
  std::string signingKey;     // path of an Ed25519 private key (PEM); empty: no signature
  // Earlier versions whose packages ("<version>.zip.xz") lie in the output folder: the run also
  // writes the incremental form of this release for applications that serve one of them.
  std::vector<std::string> previous;
  // The application's built-in site (its folder, or the archive that -describe's index rebuilds)
  // and its version: the run also writes a patch from it, for the first update of a new install.
  std::string builtin;
  std::string builtinVersion;
  int patchLevel = 19;  // zstd level of the patches, 1 to 22

  // The release's place among releases: applications order by epoch, then version, so a higher
  // epoch makes them take a release whose version is lower than one they have.
  std::int64_t epoch = 0;
  std::string expires;        // a content version after which applications refuse the manifest; "" for none
  bool allowFuture = false;   // a version more than a day ahead of the clock
  bool allowOlder = false;    // a release not above the one latest.json in the output folder announces
  bool replace = false;       // a version already published there with other bytes
};

// The release checks, which read the output folder but write nothing: the version is a real UTC
// date and time no more than a day ahead of the clock (unless allowed); the release stands above
// the one the output folder's latest.json announces (unless allowed), by at most one epoch; the
// expiry, if any, lies ahead. Each refusal says what to do. Without an output folder, only the
// checks of the version and the expiry.
dz::Result<void> checkRelease(const Options& options);

// Optional progress callbacks: files written into the archive, then archive bytes compressed.
struct Progress {
  std::function<void(std::size_t done, std::size_t total)> files;
  std::function<void(std::uint64_t done, std::uint64_t total)> compressed;
};

struct Summary {
  std::string version;
  std::int64_t epoch = 0;
  std::string expires;
  std::size_t files = 0;
  std::uint64_t unpackedSize = 0;  // bytes of the zip archive
  std::uint64_t size = 0;          // bytes of the package
  std::string sha256;              // of the package, 64 lower-case hexadecimal digits
  std::string package;             // path of the package
  std::string manifest;            // path of latest.json
  std::string signature;           // path of latest.json.sig; empty when not signed
  // Path of a latest.json.sig that signed an earlier latest.json, removed by this unsigned run
  // (an application with keys would refuse the new manifest with it); empty when none was there.
  std::string staleSignature;
  // The incremental form, when previous versions were given.
  std::string index;               // path of the index; empty without previous versions
  std::uint64_t indexSize = 0;
  std::string indexSha256;
  std::string archiveSha256;       // of the zip archive
  std::size_t changed = 0;         // entries that some previous version lacks
  std::size_t newBlobs = 0;        // entry files written by this run (the others were there)
  // The patches, one per previous version and one from the built-in site, in that order.
  std::vector<docupdate::patchOffer> patches;
};

// The content version for a moment: its UTC date and time as YYYYMMDDHHMMSS.
std::string versionAt(std::chrono::system_clock::time_point t);

// The text of latest.json: compact, keys in byte order, one line feed.
std::string manifestText(const Summary& s);

// What the checks of a docs build folder saw.
struct SiteCheck {
  std::size_t files = 0;
  std::uint64_t bytes = 0;  // in the files, before any archive overhead
};

// Runs on `options.source` every check that packing runs before it writes anything: each file
// against the server's entry rules, the number of files, the required files, the archive size as
// far as the files alone decide it, and (unless allowed) that a page or script reaches the update
// endpoint. Writes nothing; the error is the one packing would report.
dz::Result<SiteCheck> checkSite(const Options& options);

// Packs `options.source` into `options.output`. Refuses a folder that the server would not accept,
// naming the problem and the file, and (unless allowed) one whose pages never reach the update
// endpoint. The package and then the manifest are renamed into place only
// once complete; on failure neither is touched and no temporary file is left behind.
dz::Result<Summary> run(const Options& options, const Progress& progress = {});

// The index that rebuilds, byte for byte, the archive that -builtin makes of the site folder
// `source` for the built-in version `version` (the file the application build installs beside
// its site), written to `output`. Returns the archive's SHA-256.
dz::Result<std::string> describeBuiltin(const std::string& source, const std::string& version, const std::string& output,
                                        const std::vector<std::string>& required = defaultRequiredFiles());

// Writes a new Ed25519 private key to `path` (PEM, mode 0600; an existing file is never replaced)
// and its public key to `path` + ".pub" as one line of 64 hexadecimal digits, the form the
// application build takes. Returns that text without the line feed.
dz::Result<std::string> makeKey(const std::string& path);

// The public key of the private key file at `path`, as 64 hexadecimal digits.
dz::Result<std::string> publicKeyOf(const std::string& path);

}  // namespace pack
