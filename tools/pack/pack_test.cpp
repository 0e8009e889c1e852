// Tests of the real dazuvurar-pack binary: what it writes, that it writes the same bytes every
// time, and which folders it refuses.
#include "internal/docupdate/update.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/fs/fs.hpp"
#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sfs = std::filesystem;
using namespace std::chrono;

constexpr const char* version = "20261201120000";

std::string sourceDir() {
  const char* s = std::getenv("DZ_SOURCE_DIR");
  return s ? s : sfs::path(__FILE__).parent_path().parent_path().parent_path().string();
}

std::string sampleSite() { return sourceDir() + "/examples/site"; }

using Dir = dztest::TempDir;

std::string slurp(const std::string& path) {
  auto r = dz::fs::readFile(path);
  return r ? *r : std::string();
}

void put(const std::string& path, const std::string& data) {
  sfs::create_directories(sfs::path(path).parent_path());
  auto f = dz::fs::create(path);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->writeAll(data));
}

// A copy of the sample site that a test may change.
std::string copySite(const Dir& dir) {
  const std::string site = dir.at("site");
  sfs::copy(sampleSite(), site, sfs::copy_options::recursive);
  return site;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Waits for the child at most two minutes, then kills it: no test leaves a packer running.
int waitBounded(pid_t pid) {
  const auto deadline = steady_clock::now() + minutes(2);
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      ADD_FAILURE() << "dazuvurar-pack did not finish in time";
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<char*> argvOf(std::vector<std::string>& args) {
  args.insert(args.begin(), DZ_PACK_BINARY);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs the packer with standard output and standard error in files (not terminals).
Outcome pack(std::vector<std::string> args) {
  Dir logs;
  const std::string out = logs.at("out");
  const std::string err = logs.at("err");
  std::vector<char*> argv = argvOf(args);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Outcome r;
  r.status = waitBounded(pid);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// Runs the packer with standard error (and output) on a pseudo-terminal.
Outcome packOnTerminal(std::vector<std::string> args) {
  std::vector<char*> argv = argvOf(args);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Outcome r;
  char buf[4096];
  pollfd p{master, POLLIN, 0};
  // The terminal reports an error once the child has gone and everything has been read.
  while (::poll(&p, 1, 120000) > 0) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    r.err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  r.status = waitBounded(pid);
  return r;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : sfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The regular files below `dir` as relative names in byte order.
std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : sfs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) names.push_back(sfs::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

int sh(const std::string& command) { return std::system(command.c_str()); }

// Adds empty files below "many/" until the site holds `total` files.
void fillTo(const std::string& site, std::size_t total) {
  const std::size_t have = filesBelow(site).size();
  for (std::size_t i = have; i < total; ++i) {
    const std::string sub = site + "/many/" + std::to_string(i / 1000);
    if (i == have || i % 1000 == 0) sfs::create_directories(sub);
    const int fd = ::open((sub + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

TEST(Pack, SampleSiteMakesAnInstallablePackage) {
  Dir dir;
  const std::string out = dir.at("publish/v1");  // created, parents included
  Outcome r = pack({"-version", version, sampleSite(), out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listing(out), (std::vector<std::string>{std::string(version) + ".zip.xz", "latest.json"}))
      << "no temporary file is left";
  const std::string package = out + "/" + version + ".zip.xz";
  const std::string bytes = slurp(package);

  // The manifest: compact, keys in byte order, a line feed, and what the server decodes.
  const std::string manifest = slurp(out + "/latest.json");
  auto rel = docupdate::decodeManifest(manifest);
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->Format, 1);
  EXPECT_EQ(rel->Version, version);
  EXPECT_EQ(rel->Size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(rel->SHA256, dz::crypto::sha256Hex(bytes));
  EXPECT_EQ(manifest, "{\"format\":1,\"sha256\":\"" + rel->SHA256 + "\",\"size\":" + std::to_string(rel->Size) +
                          ",\"unpackedSize\":" + std::to_string(rel->Unpacked) + ",\"version\":\"" + version +
                          "\"}\n");

  // The package decompresses to exactly the announced archive, which the server accepts.
  const std::string zip = dir.at("content.zip");
  ASSERT_EQ(sh("xz -dc '" + package + "' > '" + zip + "'"), 0);
  EXPECT_EQ(static_cast<std::int64_t>(sfs::file_size(zip)), rel->Unpacked);
  auto site = docupdate::openSite(zip, docupdate::requiredSiteFiles);
  ASSERT_TRUE(site) << site.error().message();

  // Every file, in byte order of its name, with its modification time and mode 0644.
  const std::vector<std::string> files = filesBelow(sampleSite());
  const auto& entries = (*site)->entries();
  ASSERT_EQ(entries.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(entries[i].name, files[i]);
    EXPECT_EQ(entries[i].mode, static_cast<mode_t>(S_IFREG | 0644));
    EXPECT_EQ(entries[i].modTime, floor<seconds>(dz::fs::stat(sampleSite() + "/" + files[i])->modTime));
    EXPECT_TRUE((*site)->verify(i));
  }
  EXPECT_EQ(sh("python3 -c 'import sys, zipfile\n"
               "z = zipfile.ZipFile(sys.argv[1])\n"
               "assert z.testzip() is None\n"
               "assert all(i.compress_type == zipfile.ZIP_STORED for i in z.infolist())' '" +
               zip + "'"),
            0);
  EXPECT_EQ(sh("unzip -tqq '" + zip + "' >/dev/null"), 0);

  // Not a terminal: no progress, only the summary.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "version " + std::string(version) + ": " + std::to_string(files.size()) + " files, archive " +
                       std::to_string(rel->Unpacked) + " bytes, package " + std::to_string(rel->Size) +
                       " bytes, sha256 " + rel->SHA256 + "; wrote " + package + " and " + out + "/latest.json\n");
}

// The same folder gives the same bytes, whatever the thread count; a file larger than one xz block
// makes the threads really share the work.
TEST(Pack, SameFolderGivesSameBytes) {
  Dir dir;
  const std::string site = copySite(dir);
  std::string large(40 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>("abcdefgh"[(i * 7919 >> 11) % 8]);
  put(site + "/assets/large.bin", large);
  std::vector<std::string> packages;
  for (const char* threads : {"1", "4", "1"}) {
    // The last run starts in a later second, so a clock reading in the output would show.
    if (packages.size() == 2) std::this_thread::sleep_for(milliseconds(1100));
    const std::string out = dir.at(std::string("out-") + std::to_string(packages.size()));
    Outcome r = pack({"-threads", threads, "-preset", "0", "-version", version, site, out});
    ASSERT_EQ(r.status, 0) << r.err;
    packages.push_back(slurp(out + "/" + version + ".zip.xz") + slurp(out + "/latest.json"));
  }
  EXPECT_TRUE(packages[0] == packages[1]) << "-threads 1 and -threads 4 differ";
  EXPECT_TRUE(packages[0] == packages[2]) << "two runs differ";
}

TEST(Pack, VersionDefaultsToTheTimeInUtc) {
  Dir dir;
  // Computed here with the C library, independently of the packer's own conversion.
  auto stamp = [](system_clock::time_point t) {
    const std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return std::string(buf);
  };
  const std::string from = stamp(system_clock::now());
  Outcome r = pack({sampleSite(), dir.at("out")});
  const std::string to = stamp(system_clock::now());
  ASSERT_EQ(r.status, 0) << r.err;
  auto rel = docupdate::decodeManifest(slurp(dir.at("out/latest.json")));
  ASSERT_TRUE(rel);
  EXPECT_TRUE(from <= rel->Version && rel->Version <= to) << rel->Version;
  EXPECT_TRUE(sfs::exists(dir.at("out/" + rel->Version + ".zip.xz")));
}

// On a terminal, progress lines are rewritten in place before the summary.
TEST(Pack, ShowsProgressOnATerminal) {
  Dir dir;
  Outcome r = packOnTerminal({"-version", version, sampleSite(), dir.at("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::size_t files = filesBelow(sampleSite()).size();
  EXPECT_NE(r.err.find("\rpacking files " + std::to_string(files) + "/" + std::to_string(files)), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\rcompressing 100%"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\rversion " + std::string(version) + ": "), std::string::npos) << r.err;
}

struct Refusal {
  const char* label;
  std::function<void(const std::string& site)> change;
  std::string message;  // after "dazuvurar-pack: cannot pack SITE: "
};

// Folders that the server would reject are refused with status 1, naming the problem and the file,
// and leave the output folder without a package or manifest.
TEST(Pack, RefusesFoldersTheServerWouldReject) {
  std::uint64_t sampleBytes = 0;
  for (const auto& e : sfs::recursive_directory_iterator(sampleSite())) {
    if (e.is_regular_file()) sampleBytes += e.file_size();
  }
  const Refusal cases[] = {
      {"missing required file", [](const std::string& s) { sfs::remove(s + "/updates/index.html"); },
       "missing required file \"updates/index.html\""},
      {"first missing file named", [](const std::string& s) {
         sfs::remove(s + "/index.html");
         sfs::remove(s + "/search-index.json");
       },
       "missing required file \"index.html\""},
      {"empty required file", [](const std::string& s) { sfs::resize_file(s + "/search-index.json", 0); },
       "required file \"search-index.json\" is empty"},
      {"required file as a directory", [](const std::string& s) {
         sfs::remove(s + "/docs/handbook/index.html");
         put(s + "/docs/handbook/index.html/x", "x");
       },
       "missing required file \"docs/handbook/index.html\""},
      {"symbolic link to a file", [](const std::string& s) { sfs::create_symlink("../index.html", s + "/docs/link"); },
       "\"docs/link\": not a regular file (symbolic link)"},
      {"symbolic link to a directory", [](const std::string& s) { sfs::create_directory_symlink("..", s + "/up"); },
       "\"up\": not a regular file (symbolic link)"},
      {"named pipe", [](const std::string& s) { ASSERT_EQ(::mkfifo((s + "/img/pipe").c_str(), 0644), 0); },
       "\"img/pipe\": not a regular file (named pipe)"},
      {"name not UTF-8", [](const std::string& s) { put(s + "/docs/bad\xff\xfe.html", "x"); },
       "\"docs/bad\\xff\\xfe.html\": not valid UTF-8"},
      {"file over 128 MiB", [](const std::string& s) {
         put(s + "/assets/big.bin", "");
         sfs::resize_file(s + "/assets/big.bin", docupdate::maxEntrySize + 1);  // sparse
       },
       "\"assets/big.bin\": larger than 128 MiB (134217729 bytes)"},
      {"too many files", [](const std::string& s) { fillTo(s, docupdate::maxEntries + 1); },
       "more than 100000 files"},
      {"files of more than 2 GiB", [](const std::string& s) {
         for (int i = 0; i < 16; ++i) {
           put(s + "/assets/big" + std::to_string(i) + ".bin", "");
           sfs::resize_file(s + "/assets/big" + std::to_string(i) + ".bin", docupdate::maxEntrySize);  // sparse
         }
       },
       "the files hold " + std::to_string(docupdate::maxUnpackedSize + sampleBytes) +
           " bytes, more than an archive may (2147483648)"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.label);
    Dir dir;
    const std::string site = copySite(dir);
    c.change(site);
    const std::string out = dir.at("out");
    Outcome r = pack({"-version", version, site, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dazuvurar-pack: cannot pack " + site + ": " + c.message + "\n");
    // -check finds the same, with the same message.
    Outcome checked = pack({"-check", site});
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.err, r.err);
    EXPECT_FALSE(sfs::exists(out + "/latest.json"));
    EXPECT_FALSE(sfs::exists(out + "/" + version + ".zip.xz"));
    if (sfs::exists(out)) {
      EXPECT_EQ(listing(out), std::vector<std::string>{}) << "temporary files left";
    }
  }
}

// The sample site with every mention of the update endpoint taken out of its scripts.
std::string siteWithoutUpdates(const Dir& dir) {
  const std::string site = copySite(dir);
  const std::string prefix = "/__tavrin_docs_update/";
  for (const char* name : {"/assets/app.js", "/assets/dazuvurar-docs.js"}) {
    std::string script = slurp(site + name);
    for (std::size_t at; (at = script.find(prefix)) != std::string::npos;) script.replace(at, prefix.size(), "/x/");
    put(site + name, script);
  }
  return site;
}

// A build whose pages and scripts never name the update endpoint is refused, unless the publisher
// asks for it; any page or script that names it is enough, wherever the name falls in the file.
TEST(Pack, RefusesABuildThatNeverReachesTheUpdateEndpoint) {
  const std::string prefix = "/__tavrin_docs_update/";
  const struct {
    const char* label;
    std::function<void(const std::string& site)> change;
    bool packs;
  } cases[] = {
      {"no mention", [](const std::string&) {}, false},
      {"only in a style sheet and a data file", [&](const std::string& s) {
         put(s + "/assets/extra.css", "a[href^=\"" + prefix + "\"] {}");
         put(s + "/data/endpoints.json", "[\"" + prefix + "check\"]");
       },
       false},
      {"inline in the updates page", [&](const std::string& s) {
         put(s + "/updates/index.html", "<script>fetch(\"" + prefix + "check\", {method: \"POST\"})</script>");
       },
       true},
      {"in a module with an upper-case extension", [&](const std::string& s) {
         put(s + "/assets/chunks/UPDATE.MJS", "export const base = '" + prefix + "';");
       },
       true},
      {"the drop-in script that -script prints", [&](const std::string& s) {
         Outcome printed = pack({"-script"});
         ASSERT_EQ(printed.status, 0) << printed.err;
         EXPECT_EQ(printed.out, slurp(std::string(std::getenv("DZ_SOURCE_DIR")) + "/examples/site/assets/dazuvurar-docs.js"));
         put(s + "/javascripts/dazuvurar-docs.js", printed.out);
       },
       true},
      {"across the first mebibyte of a large script", [&](const std::string& s) {
         std::string big((1 << 20) - 7, ';');
         put(s + "/assets/bundle.js", big + prefix + big);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Dir dir;
    const std::string site = siteWithoutUpdates(dir);
    c.change(site);
    const std::string out = dir.at("out");
    Outcome r = pack({"-version", version, site, out});
    if (c.packs) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dazuvurar-pack: cannot pack " + site + ": no page or script refers to the update endpoint \"" +
                         prefix + "\", so its readers could never check for updates again (give updates/index.html "
                         "its update panel, or pass -allow-no-updates to pack it anyway)\n");
    EXPECT_FALSE(sfs::exists(out));

    // Asked for explicitly, here after the two folders, it packs.
    r = pack({site, out, "-allow-no-updates", "-version", version});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sfs::exists(out + "/" + version + ".zip.xz"));
    EXPECT_NE(slurp(out + "/latest.json").find(version), std::string::npos);
  }
}

// Flags may come before, between and after the two folders; "--" ends them.
TEST(Pack, FlagsAroundTheFolders) {
  Dir dir;
  Outcome r = pack({"-preset", "0", sampleSite(), "-version", version, dir.at("out"), "-threads=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(sfs::exists(dir.at("out/" + std::string(version) + ".zip.xz")));

  // After "--", a folder may begin with a dash.
  sfs::copy(sampleSite(), dir.at("-site"), sfs::copy_options::recursive);
  const std::string cwd = sfs::current_path().string();
  sfs::current_path(dir.path());
  r = pack({"-version", version, "--", "-site", "-out"});
  sfs::current_path(cwd);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(sfs::exists(dir.at("-out/" + std::string(version) + ".zip.xz")));
}

// The largest folder the server accepts still packs: 100000 files (more than the 65535 of the
// classic zip end record) and one of exactly 128 MiB.
TEST(Pack, PacksTheLargestAcceptedFolder) {
  Dir dir;
  const std::string site = copySite(dir);
  put(site + "/assets/max.bin", "");
  sfs::resize_file(site + "/assets/max.bin", docupdate::maxEntrySize);
  fillTo(site, docupdate::maxEntries);
  const std::string out = dir.at("out");
  Outcome r = pack({"-preset", "0", "-version", version, site, out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string zip = dir.at("content.zip");
  ASSERT_EQ(sh("xz -dc '" + out + "/" + version + ".zip.xz' > '" + zip + "'"), 0);
  auto archive = docupdate::openSite(zip, docupdate::requiredSiteFiles);
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ((*archive)->size(), static_cast<std::size_t>(docupdate::maxEntries));
  EXPECT_EQ(sh("python3 -c 'import sys, zipfile\n"
               "assert len(zipfile.ZipFile(sys.argv[1]).infolist()) == 100000' '" + zip + "'"),
            0);
}

// -keygen writes a private key only its owner can read and prints only the public key; -sign
// then writes a signature over the exact bytes of latest.json that this public key verifies.
TEST(Pack, MakesAKeyAndSignsTheManifest) {
  Dir dir;
  const std::string key = dir.at("release.key");
  Outcome made = pack({"-keygen", key});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string pub = slurp(key + ".pub");
  ASSERT_TRUE(std::regex_match(pub, std::regex("[0-9a-f]{64}\n"))) << pub;
  EXPECT_EQ(made.out, pub) << "standard output holds the public key alone";
  EXPECT_NE(made.err.find("-DDAZUVURAR_UPDATE_KEYS=" + pub.substr(0, 64)), std::string::npos) << made.err;
  EXPECT_EQ(sfs::status(key).permissions() & sfs::perms::all, sfs::perms::owner_read | sfs::perms::owner_write);
  const std::string secret = slurp(key);
  ASSERT_EQ(secret.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  const std::string body = secret.substr(28, 20);  // a piece of the key itself
  EXPECT_EQ(made.out.find(body), std::string::npos);
  EXPECT_EQ(made.err.find(body), std::string::npos);
  EXPECT_EQ(dz::crypto::ed25519PublicKey(secret).value(), dz::crypto::decodeHex(pub.substr(0, 64)).value());

  // An existing key is never replaced.
  Outcome again = pack({"-keygen", key});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("file exists"), std::string::npos) << again.err;
  EXPECT_EQ(slurp(key), secret);

  const std::string out = dir.at("out");
  Outcome r = pack({"-sign", key, "-version", version, sampleSite(), out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listing(out), (std::vector<std::string>{std::string(version) + ".zip.xz", "latest.json", "latest.json.sig"}));
  const std::string manifest = slurp(out + "/latest.json");
  const std::string sig = slurp(out + "/latest.json.sig");
  const std::string pubRaw = dz::crypto::decodeHex(pub.substr(0, 64)).value();
  EXPECT_TRUE(dz::crypto::verifyEd25519(pubRaw, manifest, sig));
  EXPECT_FALSE(dz::crypto::verifyEd25519(pubRaw, manifest + " ", sig));
  EXPECT_EQ(r.err.find(body), std::string::npos);
  // The same check with the standard tool, from the key file alone.
  EXPECT_EQ(sh("openssl pkey -in '" + key + "' -pubout -out '" + dir.at("pub.pem") + "' && openssl pkeyutl -verify -pubin -inkey '" +
               dir.at("pub.pem") + "' -rawin -in '" + out + "/latest.json' -sigfile '" + out + "/latest.json.sig' >/dev/null"),
            0);

  // A previous version whose package is not in the output folder fails the run; nothing new is
  // published.
  Outcome noBase = pack({"-version", "20261201120001", "-previous", "20261101000000", sampleSite(), out});
  EXPECT_EQ(noBase.status, 1);
  EXPECT_NE(noBase.err.find("previous version 20261101000000"), std::string::npos) << noBase.err;
  EXPECT_EQ(listing(out), (std::vector<std::string>{std::string(version) + ".zip.xz", "latest.json", "latest.json.sig"}));

  // A key that cannot sign fails the run before anything is written.
  put(dir.at("bad.key"), "not a key\n");
  for (const std::string& bad : {dir.at("bad.key"), dir.at("missing.key")}) {
    const std::string fresh = dir.at("fresh");
    Outcome refused = pack({"-sign", bad, "-version", version, sampleSite(), fresh});
    EXPECT_EQ(refused.status, 1) << bad;
    EXPECT_FALSE(sfs::exists(fresh)) << bad;
  }
}

// A UTC stamp of the machine's clock moved by `by`, as the packer reads versions.
std::string versionIn(seconds by) { return docupdate::versionAt(system_clock::now() + by); }

// Versions: a real UTC date and time, at most a day ahead of the clock unless allowed. A version
// that is no date and time is a command-line error (status 2); a real one that the release
// checks refuse is a refusal (status 1), and nothing is written either way.
TEST(Pack, RefusesVersionsThatWouldStrandReaders) {
  const std::string soon = versionIn(hours(23));
  const std::string tomorrow = versionIn(hours(25));
  const struct {
    std::string version;
    std::vector<std::string> flags;
    int status;
    std::string message;  // the start of the first line; "" for a pass
  } cases[] = {
      {"20261201120000", {}, 0, ""},
      {"20240229000000", {}, 0, ""},
      {soon, {}, 0, ""},
      {"20271399999999", {}, 2, "invalid -version \"20271399999999\": month 13, not a real UTC date and time (YYYYMMDDHHMMSS)"},
      {"99999999999999", {}, 2, "invalid -version \"99999999999999\": month 99, not a real UTC date and time"},
      {"20270132000000", {}, 2, "invalid -version \"20270132000000\": day 32 of month 1, not a real"},
      {"20270230000000", {}, 2, "invalid -version \"20270230000000\": day 30 of month 2, not a real"},
      {"20250229000000", {}, 2, "invalid -version \"20250229000000\": day 29 of month 2, not a real"},
      {"20270101240000", {}, 2, "invalid -version \"20270101240000\": hour 24, not a real"},
      {"20270101006000", {}, 2, "invalid -version \"20270101006000\": minute 60, not a real"},
      {"20270101000060", {}, 2, "invalid -version \"20270101000060\": second 60, not a real"},
      {tomorrow, {}, 1, "refusing version " + tomorrow + ": it lies more than 1 day ahead of this machine's clock"},
      {"20721201120000", {}, 1, "refusing version 20721201120000: it lies more than "},
      {"20721201120000", {"-allow-future"}, 0, ""},
      {"99991231235959", {"-allow-future"}, 0, ""},
      {"20271399999999", {"-allow-future"}, 2, "invalid -version \"20271399999999\": month 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + (c.flags.empty() ? "" : " " + c.flags[0]));
    Dir dir;
    const std::string out = dir.at("out");
    std::vector<std::string> args = c.flags;
    for (const std::string& a : {std::string("-version"), c.version, sampleSite(), out}) args.push_back(a);
    Outcome r = pack(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(docupdate::decodeManifest(slurp(out + "/latest.json"))->Version, c.version);
      continue;
    }
    EXPECT_EQ(r.err.rfind("dazuvurar-pack: " + c.message, 0), 0u) << r.err;
    if (c.status == 1) {
      EXPECT_NE(r.err.find("pass -allow-future if it is meant\n"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(sfs::exists(out));
  }
}

// Against the output folder: a release must stand above the one its latest.json announces (by
// epoch, then version), an epoch moves one step at a time, and a published version keeps its
// bytes. Each refusal leaves the folder as it was.
TEST(Pack, RefusesReleasesThatReadersWouldNeverInstall) {
  Dir dir;
  const std::string site = copySite(dir);
  const std::string out = dir.at("out");
  ASSERT_EQ(pack({"-version", "20261201000000", site, out}).status, 0);
  const std::string firstPackage = slurp(out + "/20261201000000.zip.xz");
  const std::string changed = dir.at("changed");
  sfs::copy(site, changed, sfs::copy_options::recursive);
  put(changed + "/index.html", slurp(site + "/index.html") + "<!-- changed -->\n");
  const std::string latest = out + "/latest.json";
  const struct {
    const char* label;
    std::vector<std::string> args;  // before the folders
    bool changedSite;
    int status;
    std::string message;   // the start of the message after "dazuvurar-pack: "; "" for a pass
    const char* announced;  // the version latest.json announces afterwards
  } steps[] = {
      {"an older version", {"-version", "20261101000000"}, false, 1,
       "refusing 20261101000000: " + latest + " already announces 20261201000000, and readers never install a release "
       "below one they have; pass a later -version, or -epoch 1 to make readers take this lower version, or "
       "-allow-older to announce it anyway\n", "20261201000000"},
      {"the same version with other bytes", {"-version", "20261201000000"}, true, 1,
       "refusing version 20261201000000: " + out + "/20261201000000.zip.xz is already published with other bytes, "
       "and readers who installed it would never get these; pack under a later -version, or pass -replace to "
       "overwrite it\n", "20261201000000"},
      {"the same version with the same bytes, again", {"-version", "20261201000000"}, false, 0, "", "20261201000000"},
      {"an epoch skipped", {"-epoch", "2", "-version", "20261101000000"}, false, 1,
       "refusing -epoch 2: " + latest + " announces epoch 0, and one step is all it takes to pass every version of it: "
       "pass -epoch 1\n", "20261201000000"},
      {"a lower version of a higher epoch", {"-epoch", "1", "-version", "20261101000000"}, false, 0, "", "20261101000000"},
      {"the epoch forgotten", {"-version", "20261215000000"}, false, 1,
       "refusing 20261215000000: " + latest + " already announces epoch 1, version 20261101000000, and readers never "
       "install a release below one they have; pass -epoch 1 (every release after an epoch's first carries it), or "
       "-allow-older to announce it anyway\n", "20261101000000"},
      {"an older release announced on purpose", {"-allow-older", "-version", "20261001000000"}, false, 0, "", "20261001000000"},
      {"other bytes replaced on purpose", {"-replace", "-epoch", "1", "-version", "20261201000000"}, true, 0, "", "20261201000000"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    std::vector<std::string> args = step.args;
    args.push_back(step.changedSite ? changed : site);
    args.push_back(out);
    const auto before = listing(out);
    const std::string manifestBefore = slurp(latest);
    Outcome r = pack(args);
    EXPECT_EQ(r.status, step.status) << r.err;
    if (step.status != 0) {
      EXPECT_EQ(r.err, "dazuvurar-pack: " + step.message);
      EXPECT_EQ(listing(out), before) << "no temporary file is left";
      EXPECT_EQ(slurp(latest), manifestBefore);
    }
    EXPECT_EQ(docupdate::decodeManifest(slurp(latest))->Version, step.announced);
  }
  EXPECT_NE(slurp(out + "/20261201000000.zip.xz"), firstPackage) << "replaced";
  auto last = docupdate::decodeManifest(slurp(latest));
  EXPECT_EQ(last->epoch, 1);
  EXPECT_EQ(slurp(latest).rfind("{\"epoch\":1,\"format\":1,", 0), 0u) << slurp(latest);

  // -check with the output folder runs the same release checks and writes nothing.
  const auto before = listing(out);
  Outcome checked = pack({"-check", site, out, "-version", "20261101000000"});
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(checked.err.rfind(site + ": ", 0), 0u) << "the folder's checks pass first: " << checked.err;
  EXPECT_NE(checked.err.find("\ndazuvurar-pack: refusing 20261101000000: " + latest + " already announces epoch 1, "),
            std::string::npos)
      << checked.err;
  checked = pack({"-check", site, out, "-epoch", "1", "-version", "20261201000000"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_NE(checked.err.find("\nrelease 20261201000000 of epoch 1: would publish in " + out + "; " + out +
                             "/20261201000000.zip.xz is there already, and packing refuses other bytes for it (unless "
                             "-replace)\n"),
            std::string::npos)
      << checked.err;
  checked = pack({"-check", site, out, "-epoch", "1", "-version", "20261202000000"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_NE(checked.err.find("\nrelease 20261202000000 of epoch 1: would publish in " + out + "\n"), std::string::npos)
      << checked.err;
  EXPECT_EQ(pack({"-check", site, "-version", "20271301000000"}).status, 2);
  Outcome far = pack({"-check", site, "-version", "20721201120000"});
  EXPECT_EQ(far.status, 1);
  EXPECT_NE(far.err.find("\ndazuvurar-pack: refusing version 20721201120000: it lies more than "), std::string::npos)
      << far.err;
  EXPECT_EQ(listing(out), before);

  // A latest.json the packer cannot read is not guessed at.
  put(latest, "{\"version\":\"x\"}");
  Outcome r = pack({"-version", "20270101000000", site, out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dazuvurar-pack: cannot read " + latest + ": 不支持的资源清单 (remove it, or pack into another output folder)\n");
}

// The expiry goes into the manifest as a UTC date-time, given as one or as days from now; one
// that has passed is refused. An unsigned run removes a signature of an earlier manifest.
TEST(Pack, WritesTheExpiryAndRemovesAStaleSignature) {
  Dir dir;
  const std::string out = dir.at("out");
  const std::string key = dir.at("release.key");
  ASSERT_EQ(pack({"-keygen", key}).status, 0);
  const std::string in30 = versionIn(hours(24 * 30));
  Outcome r = pack({"-sign", key, "-expires", "30d", "-version", "20261201000000", sampleSite(), out});
  ASSERT_EQ(r.status, 0) << r.err;
  auto rel = docupdate::decodeManifest(slurp(out + "/latest.json"));
  ASSERT_TRUE(rel);
  // Read a moment after `in30` was: within a minute of it.
  EXPECT_TRUE(in30 <= rel->expires && rel->expires <= versionIn(hours(24 * 30) + minutes(1))) << rel->expires;
  EXPECT_EQ(slurp(out + "/latest.json").rfind("{\"expires\":\"" + rel->expires + "\",\"format\":1,", 0), 0u);
  ASSERT_TRUE(sfs::exists(out + "/latest.json.sig"));

  r = pack({"-expires", "20991231000000", "-version", "20261202000000", sampleSite(), out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(docupdate::decodeManifest(slurp(out + "/latest.json"))->expires, "20991231000000");
  EXPECT_FALSE(sfs::exists(out + "/latest.json.sig"));
  EXPECT_NE(r.err.find("\nremoved " + out + "/latest.json.sig, which signed the previous latest.json: an application "
                       "built with keys refuses this release until it is signed (pass -sign KEY)\n"),
            std::string::npos)
      << r.err;

  const struct {
    std::string expires;
    int status;
    std::string message;
  } refused[] = {
      {"20260101000000", 1, "refusing -expires 20260101000000: it has passed ("},
      {"20271301000000", 2, "invalid -expires \"20271301000000\": want a real UTC date-time YYYYMMDDHHMMSS, or Nd"},
      {"0d", 2, "invalid -expires \"0d\": want at least 1d"},
      {"xd", 2, "invalid -expires \"xd\": want YYYYMMDDHHMMSS or Nd"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.expires);
    Outcome bad = pack({"-expires", c.expires, "-version", "20261203000000", sampleSite(), out});
    EXPECT_EQ(bad.status, c.status);
    EXPECT_EQ(bad.err.rfind("dazuvurar-pack: " + c.message, 0), 0u) << bad.err;
  }
  EXPECT_EQ(docupdate::decodeManifest(slurp(out + "/latest.json"))->Version, "20261202000000");
}

// Command-line errors give status 2, the message and the usage listing, and write nothing.
// A product with its own list of required files: a site with only that list packs and checks with
// -require, is refused without it, and its archive passes the application's check with that list.
TEST(Pack, RequiresTheFilesItIsToldToAndChecksWithoutWriting) {
  Dir dir;
  const std::string site = dir.at("site");
  put(site + "/index.html", "<script src=\"/panel.js\"></script>");
  put(site + "/panel.js", "fetch('/__tavrin_docs_update/check')");
  const std::string out = dir.at("out");

  Outcome refused = pack({"-check", site});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "dazuvurar-pack: cannot pack " + site + ": missing required file \"docs/handbook/index.html\"\n");
  Outcome checked = pack({"-require", "index.html,panel.js", "-check", site});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.err, site + ": 2 files, 69 bytes: would pack\n");
  EXPECT_FALSE(sfs::exists(out));
  EXPECT_EQ(pack({"-require", "index.html,about.html", "-check", site}).err,
            "dazuvurar-pack: cannot pack " + site + ": missing required file \"about.html\"\n");

  Outcome packed = pack({"-version", version, "-require", "index.html", site, out});
  ASSERT_EQ(packed.status, 0) << packed.err;
  const std::string zip = dir.at("site.zip");
  ASSERT_EQ(sh("xz -dc '" + out + "/" + version + ".zip.xz' > '" + zip + "'"), 0);
  EXPECT_TRUE(docupdate::openSite(zip, {"index.html"}));
  EXPECT_EQ(docupdate::openSite(zip, docupdate::requiredSiteFiles).error().message(),
            "缺少文档资源 docs/handbook/index.html");
}

TEST(Pack, CommandLineErrors) {
  Dir dir;
  const std::string out = dir.at("out");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "want a docs build folder and an output folder"},
      {{sampleSite()}, "want a docs build folder and an output folder"},
      {{sampleSite(), out, "extra"}, "want a docs build folder and an output folder"},
      {{sampleSite(), out, "-preset", "0", "extra"}, "want a docs build folder and an output folder"},
      {{sampleSite(), out, "-version"}, "flag needs an argument: -version"},
      {{sampleSite(), out, "-allow-no-updates=maybe"}, "invalid boolean value \"maybe\" for -allow-no-updates: parse error"},
      {{"-version", "2026-12-01 12:00", sampleSite(), out}, "invalid -version \"2026-12-01 12:00\": want 14 decimal digits, YYYYMMDDHHMMSS"},
      {{"-version", "2026120112000", sampleSite(), out}, "invalid -version \"2026120112000\": want 14 decimal digits, YYYYMMDDHHMMSS"},
      {{"-preset", "10", sampleSite(), out}, "-preset must lie in 0 to 9"},
      {{"-threads", "-1", sampleSite(), out}, "-threads must lie in 0 to 1024"},
      {{"-level", "3", sampleSite(), out}, "flag provided but not defined: -level"},
      {{"-version", version, "-previous", version, sampleSite(), out},
       std::string("invalid -previous version \"") + version + "\": want 14 decimal digits, older than " + version},
      {{"-version", version, "-previous", "20261201,x", sampleSite(), out},
       std::string("invalid -previous version \"20261201\": want 14 decimal digits, older than ") + version},
      {{"-keygen", dir.at("k"), sampleSite()}, "-keygen takes no folders"},
      {{"-script", sampleSite(), out}, "-script takes no folders"},
      {{sampleSite(), sampleSite() + "/dist"}, "the output folder must lie outside the docs build folder"},
      {{"-require", "", sampleSite(), out}, "invalid -require \"\": want relative paths inside the build, comma-separated"},
      {{"-require", "index.html,,a", sampleSite(), out},
       "invalid -require \"index.html,,a\": want relative paths inside the build, comma-separated"},
      {{"-require", "../index.html", "-check", sampleSite()},
       "invalid -require \"../index.html\": want relative paths inside the build, comma-separated"},
      {{"-check", sampleSite(), out, "extra"}, "-check takes at most an output folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome r = pack(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("dazuvurar-pack: " + c.message + "\nusage: dazuvurar-pack [flags] ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("-preset"), std::string::npos) << "the usage lists the flags";
  }
  EXPECT_FALSE(sfs::exists(out));
  EXPECT_FALSE(sfs::exists(sampleSite() + "/dist"));
}

}  // namespace
