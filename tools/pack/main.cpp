// dazuvurar-pack: packs a docs build folder into "<version>.zip.xz" and "latest.json" for the
// update server.
#include "tools/pack/pack.hpp"
#include "tools/pack/site_script.hpp"

#include "internal/docupdate/update.hpp"
#include "internal/platform/base/io.hpp"
#include "internal/platform/flags/flags.hpp"
#include "internal/platform/path/path.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/text/text.hpp"
#include "internal/platform/zip/zip.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

constexpr std::string_view program = "dazuvurar-pack";

// Descriptor 2 takes messages and progress, descriptor 1 only what a caller may want to capture:
// the public key of -keygen and the script of -script. The result of the write is dropped, so the
// exit status tells how the work went, not whether its message arrived.
void writeAll(int fd, std::string_view s) { (void)dz::writeAll(fd, s); }

// One line of progress on a terminal, rewritten in place at most ten times a second.
class ProgressLine {
 public:
  // A final text skips the rate limit. Without that, the closing count, which often comes within
  // 100 ms of the one before it, would be lost and the line would stop short of the total.
  void show(const std::string& text, bool final) {
    const auto now = std::chrono::steady_clock::now();
    if (!final && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    std::string line = "\r" + text;
    // A carriage return moves the cursor but erases nothing, so a shorter text is padded over the
    // tail of the longer one. Going from "packing files 40/40" (19 characters) to "compressing 0%"
    // (14) appends 5 spaces.
    if (text.size() < width_) line.append(width_ - text.size(), ' ');
    // The width kept is that of the text without its padding: the padded cells are blank already
    // and need no second wipe.
    width_ = text.size();
    writeAll(2, line);
  }
  // Blanks the line, so the summary stands alone.
  void clear() {
    // Width 0 means that nothing is on display. This is also the case when standard error is no
    // terminal, since run() then sets no callbacks, so no control characters reach a redirected
    // log.
    if (width_ == 0) return;
    writeAll(2, "\r" + std::string(width_, ' ') + "\r");
    width_ = 0;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
  std::size_t width_ = 0;
};

std::string usage(const dz::flags::FlagSet& flags) {
  return "usage: " + std::string(program) + " [flags] <docs build folder> <output folder>\n" + flags.usage();
}

// Returns 2, which sets a mistake on the command line apart from work that failed (1). Callers
// return this value straight on as the exit status.
int commandLineError(const dz::flags::FlagSet& flags, const std::string& message) {
  writeAll(2, std::string(program) + ": " + message + "\n" + usage(flags));
  return 2;
}

// Whether `inner` is `outer` or lies below it, by their absolute, cleaned paths.
bool within(const std::string& inner, const std::string& outer) {
  auto i = dz::fs::absolute(inner);
  auto o = dz::fs::absolute(outer);
  if (!i || !o) return false;
  if (*i == *o) return true;
  // The trailing slash makes the prefix end at a whole path component: /site-out begins with /site
  // but does not lie below /site/. The root already ends in a slash, and a second one would match
  // no cleaned path.
  const std::string prefix = *o == "/" ? "/" : *o + "/";
  return i->rfind(prefix, 0) == 0;
}

// -keygen FILE: a new signing key, its public key on standard output for the build to take.
int keygen(const dz::flags::FlagSet& flags, const std::string& path) {
  if (!flags.args().empty()) return commandLineError(flags, "-keygen takes no folders");
  auto pub = pack::makeKey(path);
  if (!pub) {
    writeAll(2, std::string(program) + ": " + pub.error().message() + "\n");
    return 1;
  }
  // The key goes out alone on standard output, so a build script can capture it, while the
  // explanation goes to standard error.
  writeAll(1, *pub + "\n");
  writeAll(2, "wrote the private key " + path + " (mode 0600: keep it secret, back it up) and the public key " + path +
                  ".pub; build the application with -DDAZUVURAR_UPDATE_KEYS=" + *pub + "\n");
  return 0;
}

// -describe FILE: the index of the built-in site that the application build installs beside it.
int describeBuiltin(const dz::flags::FlagSet& flags, const std::string& path, const std::string& version,
                    const std::vector<std::string>& required) {
  if (flags.args().size() != 1) return commandLineError(flags, "-describe takes one site folder");
  // The version arrives as typed: run() branches to this mode before it fills in the current time,
  // so the default that packing uses does not apply here and -version has to be given.
  if (!docupdate::isContentVersion(version)) return commandLineError(flags, "-describe needs the site's -version");
  auto digest = pack::describeBuiltin(flags.args()[0], version, path, required);
  if (!digest) {
    writeAll(2, std::string(program) + ": " + digest.error().message() + "\n");
    return 1;
  }
  return 0;
}

// The flags of the release checks: where the release stands among releases, its expiry, and the
// refusals a publisher may override.
struct ReleaseFlags {
  // These point at values held for the flag set. They are registered by the constructor, which
  // therefore has to run before the command line is parsed, and apply() may be called only after
  // it.
  std::int64_t* epoch;
  std::string* expires;
  bool* allowFuture;
  bool* allowOlder;
  bool* replace;

  explicit ReleaseFlags(dz::flags::FlagSet& flags)
      : epoch(flags.intFlag("epoch", 0, "release epoch: applications take a release of a higher epoch whatever its version")),
        expires(flags.stringFlag("expires", "", "the manifest's expiry: a UTC date-time YYYYMMDDHHMMSS, or Nd for N days from now")),
        allowFuture(flags.boolFlag("allow-future", false, "pack a version more than a day ahead of the clock")),
        allowOlder(flags.boolFlag("allow-older", false, "announce a release not above the one the output folder's latest.json announces")),
        replace(flags.boolFlag("replace", false, "overwrite a version already published in the output folder with other bytes")) {}

  // Sets the options; returns the command-line error, "" when there is none.
  std::string apply(pack::Options& options) const {
    if (*epoch < 0) return "-epoch must be 0 or more";
    options.epoch = *epoch;
    options.expires = *expires;
    // The size limits allow one to four digits before the "d", so 1d to 9999d, which keeps the sum
    // and the hours below small. "30d" gives 3, then 3 * 10 + 0 = 30 days, or 720 hours. A lone
    // "d" or a longer count such as "10000d" goes to the date-time branch and gets its message.
    if (expires->size() >= 2 && expires->back() == 'd' && expires->size() <= 5) {
      std::int64_t days = 0;
      for (char c : expires->substr(0, expires->size() - 1)) {
        if (c < '0' || c > '9') return "invalid -expires " + dz::text::quote(*expires) + ": want YYYYMMDDHHMMSS or Nd";
        days = days * 10 + (c - '0');
      }
      // Catches "0d" and "000d", which pass the digit test but would make the manifest expire at
      // the moment it is made.
      if (days == 0) return "invalid -expires " + dz::text::quote(*expires) + ": want at least 1d";
      // The relative form becomes an absolute date-time here, so the packer sees one format only.
      // An empty value passes through unchanged.
      options.expires = docupdate::versionAt(std::chrono::system_clock::now() + std::chrono::hours(24 * days));
    } else if (!expires->empty() && !docupdate::isContentVersion(*expires)) {
      return "invalid -expires " + dz::text::quote(*expires) + ": want a real UTC date-time YYYYMMDDHHMMSS, or Nd";
    }
    options.allowFuture = *allowFuture;
    options.allowOlder = *allowOlder;
    options.replace = *replace;
    return {};
  }
};

// What is wrong with a -version value for the command line; "" when nothing is.
std::string versionProblem(const std::string& version) {
  std::string problem = docupdate::dateTimeProblem(version);
  if (problem.empty()) return {};
  // This compares the exact wording returned by dateTimeProblem. If that text is changed there, a
  // value of the wrong length gets the second message, which speaks of an unreal date.
  if (problem == "not 14 decimal digits") {
    return "invalid -version " + dz::text::quote(version) + ": want 14 decimal digits, YYYYMMDDHHMMSS";
  }
  return "invalid -version " + dz::text::quote(version) + ": " + problem +
         ", not a real UTC date and time (YYYYMMDDHHMMSS)";
}

// The release checks of -check: the version's own, and with OUT those against the output folder.
// Whether a version already published there keeps its bytes only packing can tell, so that is
// said rather than checked.
int checkReleaseOnly(const pack::Options& options) {
  if (auto r = pack::checkRelease(options); !r) {
    writeAll(2, std::string(program) + ": " + r.error().message() + "\n");
    return 1;
  }
  // With no output folder there are no earlier releases to report on, so the check ends with the
  // version's own rules.
  if (options.output.empty()) return 0;
  const std::string package = dz::path::join({options.output, options.version + ".zip.xz"});
  // lstat looks at the name itself, so a symbolic link of that name counts as present whatever it
  // points to.
  const bool published = static_cast<bool>(dz::fs::lstat(package));
  // The note about an existing package is information only: the status stays 0, because packing
  // the same bytes again may be accepted.
  writeAll(2, "release " + options.version + (options.epoch == 0 ? "" : " of epoch " + std::to_string(options.epoch)) +
                  ": would publish in " + options.output +
                  (published && !options.replace
                       ? "; " + package + " is there already, and packing refuses other bytes for it (unless -replace)"
                       : "") +
                  "\n");
  return 0;
}

// The files of a -require value, comma-separated: each a relative path inside the site.
bool parseRequired(std::string_view list, std::vector<std::string>& out) {
  // Duplicates are dropped and the first order is kept: "a,b,a" gives a and b. When false is
  // returned, `out` may hold the names read so far, so the caller must not use it.
  out.clear();
  if (list.empty()) return false;
  while (true) {
    // Clamping turns "no comma found" into the end of the list, so the last name is cut like the
    // others and the test on `comma` below ends the loop. After a trailing comma one more, empty
    // name is tested.
    const std::size_t comma = std::min(list.find(','), list.size());
    const std::string name(list.substr(0, comma));
    // "." is refused separately because it names the site folder itself, not a file in it.
    if (!dz::zip::validName(name) || name == ".") return false;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    if (comma == list.size()) return true;
    list.remove_prefix(comma + 1);
  }
}

// -check DIR: the folder's checks only, as packing would run them; nothing is written.
int check(const pack::Options& options) {
  auto checked = pack::checkSite(options);
  if (!checked) {
    writeAll(2, std::string(program) + ": " + checked.error().message() + "\n");
    return 1;
  }
  // This line reports on the folder alone and is printed before the release checks, so it can be
  // followed by an error and status 1.
  writeAll(2, options.source + ": " + std::to_string(checked->files) + " files, " + std::to_string(checked->bytes) +
                  " bytes: would pack\n");
  return checkReleaseOnly(options);
}

// The modes are tried in a fixed order: help, parse error, -keygen, -script, -describe, -check,
// then packing. Each returns before the flags that only later modes use are validated.
// Command-line errors are all found before pack::run starts, so they leave the output folder
// untouched.
int run(int argc, char** argv) {
  dz::flags::FlagSet flags(std::string{program});
  std::string* version = flags.stringFlag("version", "", "content version, 14 digits YYYYMMDDHHMMSS (default: now, UTC)");
  std::int64_t* threads = flags.intFlag("threads", 0, "xz compression threads (0: one per core)");
  std::int64_t* preset = flags.intFlag("preset", 6, "xz compression preset, 0 to 9");
  bool* allowNoUpdates = flags.boolFlag("allow-no-updates", false,
                                        "pack a build whose pages never reach the update endpoint");
  std::string* sign = flags.stringFlag("sign", "", "Ed25519 private key file: also write latest.json.sig, signing latest.json");
  std::string* previous = flags.stringFlag("previous", "", "earlier versions, comma-separated, whose packages lie in the output folder: also write an incremental update from each");
  std::string* builtin = flags.stringFlag("builtin", "", "the application's built-in site folder (or the archive its index rebuilds): also write a patch from it");
  std::string* builtinVersion = flags.stringFlag("builtin-version", "", "content version of the -builtin site");
  std::int64_t* patchLevel = flags.intFlag("patch-level", 19, "zstd level of the patches, 1 to 22");
  std::string* describe = flags.stringFlag("describe", "", "write to FILE the index that rebuilds the folder's archive as the built-in site of -version, then exit");
  std::string* keyFile = flags.stringFlag("keygen", "", "write a new Ed25519 private key to FILE and its public key to FILE.pub, then exit");
  bool* script = flags.boolFlag("script", false,
                                "print the drop-in update panel and language script (" + std::string(pack::siteScriptName) +
                                    ") for the site to include, then exit");
  std::string defaultRequired;
  // Joins the packer's own list with commas, so the usage text shows the real default and an unset
  // -require goes through the same parser as a typed one.
  for (const std::string& name : pack::defaultRequiredFiles()) defaultRequired += (defaultRequired.empty() ? "" : ",") + name;
  std::string* require = flags.stringFlag("require", defaultRequired,
                                          "files the build must hold, comma-separated: the application's own list");
  std::string* checkDir = flags.stringFlag("check", "", "run every check of the docs build folder DIR without writing, then exit");
  const ReleaseFlags release(flags);
  // Flags may also follow the two folders.
  dz::flags::ParseResult parsed = flags.parseInterspersed(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.outcome == dz::flags::Outcome::help) {
    writeAll(2, usage(flags));
    return 0;
  }
  if (parsed.outcome == dz::flags::Outcome::error) return commandLineError(flags, parsed.message);
  // Asks whether the flag was given, not whether its value is empty: -keygen "" still selects this
  // mode instead of falling through to packing.
  if (flags.wasSet("keygen")) return keygen(flags, *keyFile);
  if (*script) {
    if (!flags.args().empty()) return commandLineError(flags, "-script takes no folders");
    writeAll(1, pack::siteScript());
    return 0;
  }

  pack::Options options;
  if (!parseRequired(*require, options.required)) {
    return commandLineError(flags, "invalid -require " + dz::text::quote(*require) +
                                       ": want relative paths inside the build, comma-separated");
  }
  if (flags.wasSet("describe")) return describeBuiltin(flags, *describe, *version, options.required);
  options.allowNoUpdates = *allowNoUpdates;
  const bool checking = flags.wasSet("check");
  if (checking && flags.args().size() > 1) return commandLineError(flags, "-check takes at most an output folder");
  if (!checking && flags.args().size() != 2) return commandLineError(flags, "want a docs build folder and an output folder");
  options.source = checking ? *checkDir : flags.args()[0];
  // The last folder is the output in both modes: the second of two when packing, the only one with
  // -check, whose source comes from the flag.
  if (!flags.args().empty()) options.output = flags.args().back();
  options.version = flags.wasSet("version") ? *version : pack::versionAt(std::chrono::system_clock::now());
  if (std::string problem = versionProblem(options.version); !problem.empty()) return commandLineError(flags, problem);
  if (std::string problem = release.apply(options); !problem.empty()) return commandLineError(flags, problem);
  if (checking) return check(options);
  // The range is tested on the signed 64-bit value, before the cast: -1 would otherwise become
  // 4294967295 threads.
  if (*threads < 0 || *threads > 1024) return commandLineError(flags, "-threads must lie in 0 to 1024");
  if (*preset < 0 || *preset > 9) return commandLineError(flags, "-preset must lie in 0 to 9");
  options.threads = static_cast<std::uint32_t>(*threads);
  options.preset = static_cast<std::uint32_t>(*preset);
  options.signingKey = *sign;
  // Unlike -require, this list may be empty or end in a comma: the clamped removal leaves nothing
  // and the loop stops.
  for (std::string_view list = *previous; !list.empty();) {
    const std::size_t comma = std::min(list.find(','), list.size());
    const std::string v(list.substr(0, comma));
    list.remove_prefix(std::min(comma + 1, list.size()));
    // Comparing the strings orders them by time, because both are 14 digits with the year first.
    // An equal version is refused too, since a release cannot be its own predecessor.
    if (!docupdate::isContentVersion(v) || v >= options.version) {
      return commandLineError(flags, "invalid -previous version " + dz::text::quote(v) +
                                         ": want 14 decimal digits, older than " + options.version);
    }
    if (std::find(options.previous.begin(), options.previous.end(), v) == options.previous.end()) {
      options.previous.push_back(v);
    }
  }
  if (builtin->empty() != builtinVersion->empty()) return commandLineError(flags, "-builtin and -builtin-version go together");
  if (!builtin->empty() && (!docupdate::isContentVersion(*builtinVersion) || *builtinVersion >= options.version)) {
    return commandLineError(flags, "invalid -builtin-version " + dz::text::quote(*builtinVersion) +
                                       ": want 14 decimal digits, older than " + options.version);
  }
  if (*patchLevel < 1 || *patchLevel > 22) return commandLineError(flags, "-patch-level must lie in 1 to 22");
  options.builtin = *builtin;
  options.builtinVersion = *builtinVersion;
  options.patchLevel = static_cast<int>(*patchLevel);
  // Otherwise the packages written would land in the folder being packed. The same folder for both
  // is refused as well, while a source below the output folder is allowed.
  if (within(options.output, options.source)) {
    return commandLineError(flags, "the output folder must lie outside the docs build folder");
  }

  // Declared before the callbacks, which hold a reference to it, so it has to live until pack::run
  // returns.
  ProgressLine line;
  pack::Progress progress;
  if (::isatty(2)) {
    progress.files = [&line](std::size_t done, std::size_t total) {
      line.show("packing files " + std::to_string(done) + "/" + std::to_string(total), done == total);
    };
    progress.compressed = [&line](std::uint64_t done, std::uint64_t total) {
      // An empty archive counts as complete, which avoids dividing by zero. Otherwise the
      // percentage is rounded down: 450 of 1200 bytes gives 45000 / 1200 = 37.
      const std::uint64_t percent = total == 0 ? 100 : done * 100 / total;
      line.show("compressing " + std::to_string(percent) + "%", done == total);
    };
  }
  auto summary = pack::run(options, progress);
  // Comes before the result is examined, so that an error message, too, starts on a blank line and
  // not behind the progress text.
  line.clear();
  if (!summary) {
    writeAll(2, std::string(program) + ": " + summary.error().message() + "\n");
    return 1;
  }
  writeAll(2, "version " + summary->version + ": " + std::to_string(summary->files) + " files, archive " +
                  std::to_string(summary->unpackedSize) + " bytes, package " + std::to_string(summary->size) +
                  " bytes, sha256 " + summary->sha256 + "; wrote " + summary->package + " and " +
                  summary->manifest + (summary->signature.empty() ? "" : " and " + summary->signature) + "\n");
  for (const docupdate::patchOffer& p : summary->patches) {
    writeAll(2, "patch from " + p.from + ": " + std::to_string(p.size) + " bytes\n");
  }
  if (!summary->staleSignature.empty()) {
    writeAll(2, "removed " + summary->staleSignature +
                    ", which signed the previous latest.json: an application built with keys refuses this release "
                    "until it is signed (pass -sign KEY)\n");
  }
  if (!summary->index.empty()) {
    writeAll(2, "incremental from " + *previous + ": " + std::to_string(summary->changed) + " changed entries (" +
                    std::to_string(summary->newBlobs) + " new entry files), index " + std::to_string(summary->indexSize) +
                    " bytes; wrote " + summary->index + "\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
