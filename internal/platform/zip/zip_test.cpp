/*
 * Exercises the archive reader through its public calls, on archives that a Python script writes
 * into a temporary directory when a test asks for them by recipe name. A test first calls load,
 * which runs the script and may open one result; path and further opens work on the same
 * directory, so load has to come first. Small helpers turn read errors into text and edit
 * little-endian fields. The corruption tests take the bytes of a good archive, cut or patch them
 * at computed offsets, write them back and check whether the damage is reported at open, at read
 * or not at all.
 */
#include "internal/platform/zip/zip.hpp"

#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <sstream>
#include <thread>

namespace dz::zip {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono;

// Builds the expected time from calendar fields as UTC. The cast to the clock's own duration gives
// the result the type Time, so it compares directly with modTime.
Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return time_point_cast<system_clock::duration>(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) +
                                                 seconds(s));
}

// Takes the file byte for byte: binary mode keeps the stream from translating line ends, which
// would shift every record offset computed from the string.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole file. Truncation matters because the corruption tests write many variants of
// different lengths to one name, and a leftover tail would change where the end record is found.
void writeBytes(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Reads a little-endian field of up to 4 bytes; the result has 32 bits, so a wider field has to be
// read by its low half. Each byte goes through unsigned char first, because a negative char would
// set all the higher bits. An offset outside the string throws from at().
std::uint32_t getLE(const std::string& b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint32_t(static_cast<unsigned char>(b.at(at + i))) << (8 * i);
  return v;
}

// Writes the low `width` bytes of v, lowest first, and drops the rest. With width 2, the value
// 0x1234 becomes the bytes 34 12. Widths up to 8 work, since v has 64 bits; the string is
// overwritten in place and keeps its length.
void putLE(std::string& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.at(at + i) = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A temporary directory with archives written by make_archives.py, removed with everything in it.
class Archives {
 public:
  explicit Archives(std::initializer_list<const char*> recipes) {
    // DZ_SOURCE_DIR, when set, names the source root; otherwise the script is looked for next to
    // this source file through __FILE__, which needs the path the compiler was given to still
    // resolve at run time.
    const char* src = std::getenv("DZ_SOURCE_DIR");
    std::string script = src ? std::string(src) + "/internal/platform/zip/testdata/make_archives.py"
                             : (sfs::path(__FILE__).parent_path() / "testdata/make_archives.py").string();
    // The quotes keep paths with spaces as single shell arguments. Recipe names follow unquoted,
    // so they must be plain words; with no recipes the script gets just the directory.
    std::string cmd = "python3 '" + script + "' '" + dir_ + "'";
    for (const char* r : recipes) cmd += std::string(" ") + r;
    // Success means exit status 0 from the shell, so a missing python3 and a failing script both
    // leave ok_ false.
    ok_ = std::system(cmd.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  // Declared before dir_, which is initialised from it; both are ready when the constructor body
  // builds the command. Its lifetime is also that of the generated files.
  dztest::TempDir tmp_{"dz-zip-"};
  const std::string dir_ = tmp_.path();
  bool ok_ = false;
};

// Records a non-fatal failure with the error text and returns nullptr, so the caller must still
// check the pointer with ASSERT_TRUE before using it.
std::shared_ptr<const Archive> mustOpen(const std::string& path) {
  auto a = Archive::open(path);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
  return a ? *a : nullptr;
}

// Tests over generated archives; each test writes only the ones it reads.
class ZipTest : public ::testing::Test {
 protected:
  // Writes `recipes`; then opens `file` among them unless it is empty. nullptr on any failure.
  std::shared_ptr<const Archive> load(std::initializer_list<const char*> recipes, const std::string& file = {}) {
    // A second load in one test destroys the earlier Archives, and its directory with it, before
    // building the new one; paths from the first load are then stale.
    gen_.emplace(recipes);
    if (!gen_->ok()) {
      ADD_FAILURE() << "make_archives.py failed (python3 and zip are needed)";
      return nullptr;
    }
    // An empty `file` yields nullptr even on success. Tests that open several archives themselves
    // therefore ignore the result and check generated() instead.
    return file.empty() ? nullptr : mustOpen(gen_->path(file));
  }
  bool generated() const { return gen_ && gen_->ok(); }
  // Dereferences the optional, so load must have run before.
  std::string path(const std::string& name) const { return gen_->path(name); }

 private:
  std::optional<Archives> gen_;
};
using ZipPython = ZipTest;
using ZipInfoZip = ZipTest;
using ZipZip64 = ZipTest;
using ZipConcurrency = ZipTest;
using ZipLifetime = ZipTest;
using ZipChecksum = ZipTest;
using ZipOpen = ZipTest;
using ZipCorrupt = ZipTest;

// Puts an open or read error into the returned string in angle brackets, so a failed comparison
// prints the reason and a caller needs no separate error check.
std::string mustRead(const Archive& a, std::string_view name) {
  auto f = a.openFile(name);
  if (!f) return "<open: " + f.error().message() + ">";
  auto data = f->readAll();
  return data ? *data : "<read: " + data.error().message() + ">";
}

// Touches every entry the way a server would; the point is that nothing crashes or reads out of
// bounds. Returns how many entries could not be read in full.
int readEverything(const Archive& a) {
  int failures = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char buf[16];
    (void)a.readAt(i, buf, sizeof buf, 1);
    // The short circuit skips readAll once verify has failed, so an entry counts once at most.
    // When verify succeeds, readAll runs with the checksum outcome already kept.
    if (!a.verify(i) || !a.readAll(i)) ++failures;
    // Names that are not valid for lookup, such as one ending in "/", give an error here and are
    // passed over; they do not count as failures. For duplicate names this opens the first entry
    // each time.
    if (auto f = a.openFile(a.entries()[i].name)) {
      (void)f->stat();
      (void)f->readAll();
    }
  }
  return failures;
}

// Checks one archive from three sides: the raw entry list, the file-system view of each name, and
// the names that lookup must refuse or not find.
TEST_F(ZipPython, storedEntriesModesAndContents) {
  auto a = load({"stored"}, "stored.zip");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 19u);
  EXPECT_EQ(a->entries()[0].name, "index.html");
  EXPECT_EQ(a->entries()[0].creator(), creatorUnix);
  EXPECT_EQ(a->entries()[0].method, methodStore);
  EXPECT_EQ(a->entries()[0].modTime, utc(2024, 5, 17, 13, 45, 30));

  struct Case {
    const char* name;
    // One of the mode predicates, so that a row states the expected file type as a function to
    // call on the mode.
    bool (*type)(mode_t);
    mode_t perm;
    const char* content;  // nullptr: not readable as a file
  };
  const Case cases[] = {
      {"index.html", isRegular, 0644, "<html>hello</html>\n"},
      {"docs/guide.html", isRegular, 0600, "guide\n"},
      {"docs/empty.txt", isRegular, 0644, ""},
      {"dir", isDir, 0755, nullptr},
      {"docs", isDir, 0555, nullptr},  // implied by its entries
      {".", isDir, 0555, nullptr},
      {"link", isSymlink, 0777, "index.html"},
      {"fifo", isNamedPipe, 0644, "fifo"},
      {"sock", isSocket, 0755, "sock"},
      {"blk", isDevice, 0600, "blk"},
      {"chr", isCharDevice, 0600, "chr"},
      {"odd", isIrregular, 0644, "odd"},
      {"notype", isRegular, 0640, "notype"},
      {"\xc3\xbcnicode.txt", isRegular, 0644, "u"},
      {"dup.txt", isRegular, 0644, "first"},  // the first of two entries
      {"clash", isRegular, 0644, "file"},     // an entry wins over the implied directory
      {"clash/inner.txt", isRegular, 0644, "inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = a->openFile(c.name);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    FileInfo fi = f->stat();
    EXPECT_TRUE(c.type(fi.mode)) << std::oct << fi.mode;
    // The mask keeps the permission bits together with setuid, setgid and sticky, so a stray
    // special bit would fail the comparison too.
    EXPECT_EQ(fi.mode & 07777, c.perm) << std::oct << fi.mode;
    EXPECT_EQ(fi.isDir(), f->isDir());
    if (c.content) {
      EXPECT_EQ(mustRead(*a, c.name), c.content);
      // A symlink row follows the same rule as a file: its content is the target text, so
      // "index.html" gives a size of 10.
      EXPECT_EQ(fi.size, std::string_view(c.content).size());
    } else {
      EXPECT_EQ(fi.size, 0u);
      auto r = f->readAll();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "read " + std::string(c.name) + ": is a directory");
    }
  }
  EXPECT_EQ(a->openFile("docs/guide.html")->stat().name, "guide.html");
  EXPECT_EQ(a->openFile("docs/guide.html")->stat().modTime, utc(2001, 2, 3, 4, 5, 6));
  EXPECT_EQ(a->openFile("docs")->entry(), nullptr);
  // A default Time is the Unix epoch, the value for a directory that exists only as a prefix of
  // entry names.
  EXPECT_EQ(a->openFile("docs")->stat().modTime, Time{});

  // Entries with names that no lookup can reach are still listed.
  int unreachable = 0;
  // "dir/" is not a valid lookup name either, but it is reachable as "dir", so it is left out of
  // the count.
  for (const Entry& e : a->entries()) unreachable += !validName(e.name) && e.name != "dir/";
  EXPECT_EQ(unreachable, 3);

  // Names are refused, not normalised: "docs/../index.html" is an invalid argument although
  // "index.html" exists. The same goes for a trailing slash on a real directory.
  for (const char* bad : {"", "/", "/abs", "dir/", "a//b", "./dot", "../evil", "docs/./guide.html",
                          "docs/../index.html", "..", "docs/"}) {
    auto f = a->openFile(bad);
    ASSERT_FALSE(f.has_value()) << bad;
    EXPECT_EQ(f.error().message(), "open " + std::string(bad) + ": invalid argument");
  }
  // Matching is exact and case-sensitive. "index.htm" is a prefix of an entry's name but not up to
  // a "/", so it is no implied directory; "evil" shows that "../evil" is not reachable in a
  // shortened form.
  for (const char* missing : {"nope", "docs/nope", "index.htm", "Index.html", "evil", "abs"}) {
    auto f = a->openFile(missing);
    ASSERT_FALSE(f.has_value()) << missing;
    EXPECT_EQ(f.error().kind(), ErrorKind::notExist);
    EXPECT_EQ(f.error().message(), "open " + std::string(missing) + ": file does not exist");
  }
}

TEST_F(ZipPython, rangesAndRegions) {
  auto a = load({"stored"}, "stored.zip");
  ASSERT_TRUE(a);
  auto f = a->openFile("index.html");
  ASSERT_TRUE(f.has_value());
  char buf[64];
  struct Range {
    std::uint64_t offset;
    std::size_t n;
    std::string want;
  };
  // The content has 19 bytes. Offset 13 with room for 64 leaves 19 - 13 = 6 bytes, "html>\n".
  // Offset 19 is exactly the end and 1000 lies beyond it; both give a successful read of 0 bytes,
  // not an error.
  for (const Range& r : {Range{0, 6, "<html>"}, Range{6, 5, "hello"}, Range{13, 64, "html>\n"}, Range{19, 4, ""},
                         Range{1000, 4, ""}}) {
    auto got = f->readAt(buf, r.n, r.offset);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(std::string(buf, *got), r.want) << r.offset;
  }
  // The region is where the bytes are in the archive file.
  auto reg = f->region();
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->fd, a->fd());
  EXPECT_EQ(reg->size, 19u);
  std::string raw(reg->size, '\0');
  // The region's offset counts from the start of the archive file, so a plain pread on the shared
  // descriptor finds the data. The descriptor stays owned by the archive, which `a` keeps alive
  // here.
  ASSERT_EQ(::pread(reg->fd, raw.data(), raw.size(), static_cast<off_t>(reg->offset)), 19);
  EXPECT_EQ(raw, "<html>hello</html>\n");
}

// Sizes and method come from the central directory, so stat works for a method that cannot be
// read. All four data calls must refuse the entry, while a stored neighbour in the same archive
// stays readable.
TEST_F(ZipPython, deflatedEntriesStatButDoNotRead) {
  auto a = load({"deflated"}, "deflated.zip");
  ASSERT_TRUE(a);
  auto f = a->openFile("text.txt");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->entry()->method, methodDeflate);
  EXPECT_EQ(f->stat().size, 3000u);
  EXPECT_LT(f->entry()->compressedSize, 3000u);
  EXPECT_EQ(f->readAll().error().message(), errAlgorithm);
  EXPECT_EQ(f->verify().error().message(), errAlgorithm);
  EXPECT_EQ(f->region().error().message(), errAlgorithm);
  char c;
  EXPECT_EQ(f->readAt(&c, 1, 0).error().message(), errAlgorithm);
  EXPECT_EQ(mustRead(*a, "plain.txt"), "plain");
}

TEST_F(ZipPython, dosAndOtherCreators) {
  auto a = load({"dos"}, "dos.zip");
  ASSERT_TRUE(a);
  const std::pair<const char*, mode_t> cases[] = {
      {"ro.txt", S_IFREG | 0444},   {"rw.txt", S_IFREG | 0666},  {"sub", S_IFDIR | 0777},
      {"rosub", S_IFDIR | 0555},    {"slash", S_IFDIR | 0777},   {"ntfs.txt", S_IFREG | 0444},
      {"vfat", S_IFDIR | 0777},     {"mac.txt", S_IFREG | 0755}, {"unknown.txt", S_IFREG | 0666},
      {"unknowndir", S_IFDIR | 0777},
  };
  for (auto [name, mode] : cases) {
    auto f = a->openFile(name);
    ASSERT_TRUE(f.has_value()) << name;
    // Compares the complete mode, type and permissions together. A read-only DOS directory, for
    // example, is 0777 without its write bits, 0555.
    EXPECT_EQ(f->mode(), mode) << name << " " << std::oct << f->mode();
  }
}

// Calls modeOf directly for attribute values that the generated archives do not need to contain.
TEST(ZipMode, combinationsNoWriterMakes) {
  struct Case {
    std::uint8_t creator;
    std::uint32_t attrs;
    const char* name;
    mode_t want;
  };
  // For Unix and macOS the mode sits in the high 16 bits, hence the shifts; the DOS flags are low
  // bits. Creator 200 is unknown, so its 0x10 does not make a directory and the result is the
  // default regular 0666.
  const Case cases[] = {
      {creatorUnix, (S_IFLNK | 0777u) << 16, "x/", S_IFDIR | 0777},  // the slash wins over the type
      {creatorUnix, 0, "x", S_IFREG},
      {creatorUnix, 0170644u << 16, "x", 0170644},  // an unknown type is kept, and irregular
      {creatorMacOS, (S_IFDIR | 0700u) << 16, "x", S_IFDIR | 0700},
      {creatorDos, 0x01, "x/", S_IFDIR | 0555},
      {200, 0x10, "x", S_IFREG | 0666},
  };
  for (const Case& c : cases) EXPECT_EQ(modeOf(c.creator, c.attrs, c.name), c.want) << c.name << int(c.creator);
  EXPECT_TRUE(isIrregular(0170644));
  EXPECT_FALSE(isIrregular(S_IFREG | 0644));
}

TEST(ZipTime, dosDateAndTime) {
  struct Case {
    std::uint16_t date, time;
    Time want;
  };
  // The date packs years since 1980, month and day; the time packs hours, minutes and seconds
  // halved. So 44, 5, 17 is 2024-05-17, and 15 stands for 30 seconds. All zero means month 0 of
  // 1980, December 1979, and day 0 of that, the day before the first: 30 November 1979.
  const Case cases[] = {
      {0, 0, utc(1979, 11, 30, 0, 0, 0)},
      {(44 << 9) | (5 << 5) | 17, (13 << 11) | (45 << 5) | 15, utc(2024, 5, 17, 13, 45, 30)},
      {(0 << 9) | (1 << 5) | 1, 0, utc(1980, 1, 1, 0, 0, 0)},
      {(20 << 9) | (13 << 5) | 1, 0, utc(2001, 1, 1, 0, 0, 0)},  // month 13 rolls over
      {(127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29, utc(2107, 12, 31, 23, 59, 58)},
  };
  for (const Case& c : cases) EXPECT_EQ(dosTime(c.date, c.time), c.want) << c.date << " " << c.time;
}

// Takes the same rollover through a whole archive, where an entry has no extended timestamp to
// override the DOS fields.
TEST_F(ZipPython, allZeroDosDateIsNovember1979) {
  auto a = load({"zerotime"}, "zerotime.zip");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->openFile("zero.txt")->stat().modTime, utc(1979, 11, 30, 0, 0, 0));
  EXPECT_EQ(a->openFile("dos.txt")->stat().modTime, utc(2010, 10, 10, 10, 10, 10));
}

TEST_F(ZipInfoZip, extendedTimestampsSymlinksAndDirectories) {
  load({"infozip"});
  ASSERT_TRUE(generated());
  for (const char* file : {"infozip.zip", "infozip64.zip"}) {
    SCOPED_TRACE(file);
    auto a = mustOpen(path(file));
    ASSERT_TRUE(a);
    // The DOS fields hold local time in UTC+9 at 2-second steps; the extended timestamp is exact.
    Time want = system_clock::from_time_t(1700000001);
    // The expected time is an odd number of seconds, which a DOS field with 2-second steps cannot
    // hold, so a match proves that the extended timestamp was used.
    for (const char* name : {"index.html", "docs/a.txt", "docs"}) {
      auto f = a->openFile(name);
      ASSERT_TRUE(f.has_value()) << name;
      EXPECT_EQ(f->stat().modTime, want) << name;
    }
    EXPECT_EQ(mustRead(*a, "index.html"), "<p>info</p>\n");
    EXPECT_EQ(mustRead(*a, "docs/a.txt"), "a\n");
    EXPECT_EQ(a->openFile("index.html")->mode() & 0777, 0644);
    auto docs = a->openFile("docs");
    ASSERT_TRUE(docs.has_value());
    // A non-null entry separates this from an implied directory, which would also open as "docs"
    // but with the epoch as its time.
    ASSERT_NE(docs->entry(), nullptr);  // an explicit "docs/" entry
    EXPECT_TRUE(docs->isDir());
  }
  auto a = mustOpen(path("infozip.zip"));
  ASSERT_TRUE(a);
  auto link = a->openFile("link");
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(isSymlink(link->mode()));
  EXPECT_EQ(link->readAll().value(), "index.html");
}

TEST_F(ZipZip64, extraFieldsAndEndRecords) {
  load({"zip64"});
  ASSERT_TRUE(generated());
  std::string raw = readBytes(path("zip64.zip"));
  // Makes sure that the generated file really has a ZIP64 end record and its locator; without them
  // the rest would pass on the ordinary records alone.
  ASSERT_NE(raw.find("PK\x06\x06"), std::string::npos);
  ASSERT_NE(raw.find("PK\x06\x07"), std::string::npos);
  auto a = mustOpen(path("zip64.zip"));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 3u);
  // Ten times the five letters of "gamma" make 50. This entry carries its sizes and offset in the
  // ZIP64 extra field, so the plain values here show that the field was decoded.
  EXPECT_EQ(a->entries()[1].uncompressedSize, 50u);
  EXPECT_GT(a->entries()[1].localHeaderOffset, 0u);
  EXPECT_EQ(mustRead(*a, "a.txt"), "alpha");
  std::string gamma;
  for (int i = 0; i < 10; ++i) gamma += "gamma";
  EXPECT_EQ(mustRead(*a, "b/c.txt"), gamma);
  EXPECT_EQ(mustRead(*a, "empty"), "");
  EXPECT_EQ(readEverything(*a), 0);
}

// The ordinary end record counts entries in 16 bits, at most 65535, so 65540 needs the ZIP64
// count. Each entry contains its own name, which exposes an index that wraps: entry 65536 would
// otherwise read as entry 0.
TEST_F(ZipZip64, moreThan65535Entries) {
  auto a = load({"many"}, "many.zip");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 65540u);
  for (const char* name : {"n/00000", "n/65535", "n/65536", "n/65539"}) EXPECT_EQ(mustRead(*a, name), name);
  EXPECT_EQ(a->openFile("n/65540").error().kind(), ErrorKind::notExist);
  EXPECT_TRUE(a->openFile("n")->isDir());
}

TEST_F(ZipConcurrency, manyThreadsReadOneArchive) {
  auto a = load({"concurrent"}, "concurrent.zip");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 48u);
  constexpr int threads = 16;
  // Holds the threads until all 16 have started, so that their first reads, which fill the
  // per-entry caches, overlap as much as possible.
  std::latch start(threads);
  std::atomic<int> bad{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < 48; ++k) {
          // Each thread visits all 48 entries but starts 5 further on than the previous one, so
          // threads meet on the same entries in varying order.
          int i = (k + t * 5) % 48;
          char name[16];
          std::snprintf(name, sizeof name, "c/%02d.bin", i);
          auto f = a->openFile(name);
          if (!f) {
            ++bad;
            continue;
          }
          // Alternate the first full read between readAll and verify.
          if ((t + round) % 2 && !f->verify()) ++bad;
          auto data = f->readAll();
          // Size and bytes follow from the entry number: entry 1 has 7919 bytes, and byte j is (i
          // + j) % 251. Entry 0 is empty, hence the check before the one-byte read below.
          if (!data || data->size() != std::size_t((i * 7919) % 300000)) {
            ++bad;
            continue;
          }
          // Samples every 997th byte, which keeps the check cheap while the reader's own CRC-32
          // covers the rest.
          for (std::size_t j = 0; j < data->size(); j += 997)
            if (static_cast<unsigned char>((*data)[j]) != (i + j) % 251) ++bad;
          char c;
          if (!data->empty()) {
            auto n = f->readAt(&c, 1, data->size() - 1);
            if (!n || *n != 1 || c != data->back()) ++bad;
          }
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(ZipLifetime, filesKeepTheArchiveOpenUntilTheLastReference) {
  auto a = load({"small"}, "small.zip");
  ASSERT_TRUE(a);
  int fd = a->fd();
  auto f = a->openFile("b/b.txt");
  ASSERT_TRUE(f.has_value());
  // Drops the test's own reference; from here the open file alone keeps the archive and its
  // descriptor.
  a.reset();
  EXPECT_EQ(f->readAll().value(), "bravo\n");
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  // Assigning an error destroys the File held by the Result and with it the last reference, so the
  // archive's destructor closes the descriptor.
  f = Result<File>(failure("gone"));
  // Nothing may open a file between the close and this call, since the system could hand out the
  // same number again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(ZipChecksum, mismatchIsFoundOnTheFirstFullReadAndKept) {
  auto small = load({"small"}, "small.zip");
  ASSERT_TRUE(small);
  auto reg = small->openFile("b/b.txt")->region();
  ASSERT_TRUE(reg.has_value());
  std::string raw = readBytes(path("small.zip"));
  // Flips one letter's case: 'a' is 0x61, and 0x61 ^ 0x20 is 0x41, 'A'. The length and all records
  // stay as they were, so the archive still opens and the stored checksum alone disagrees.
  raw.at(reg->offset + 2) ^= 0x20;  // "bravo" becomes "brAvo"
  writeBytes(path("damaged.zip"), raw);
  using First = std::function<Result<void>(const File&)>;
  // Either full read may be the one that discovers the damage, so each takes a turn as the first.
  const std::pair<const char*, First> firstReads[] = {
      {"readAll", [](const File& f) -> Result<void> {
         if (auto r = f.readAll(); !r) return r.error();
         return {};
       }},
      {"verify", [](const File& f) { return f.verify(); }},
  };
  for (const auto& [how, first] : firstReads) {
    SCOPED_TRACE(how);
    // A new archive per round, because the outcome is kept in the Archive and the first round's
    // result would decide the second.
    auto a = mustOpen(path("damaged.zip"));
    ASSERT_TRUE(a);
    auto f = a->openFile("b/b.txt");
    ASSERT_TRUE(f.has_value());
    char buf[8];
    auto before = f->readAt(buf, sizeof buf, 0);  // a range read cannot check the sum
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(std::string(buf, *before), "brAvo\n");
    EXPECT_EQ(first(*f).error().message(), errChecksum);
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(f->readAll().error().message(), errChecksum);
      EXPECT_EQ(f->verify().error().message(), errChecksum);
      EXPECT_EQ(f->readAt(buf, 1, 0).error().message(), errChecksum);
      // A freshly opened File fails too, since the outcome belongs to the archive's entry and not
      // to the File.
      EXPECT_EQ(a->openFile("b/b.txt")->readAll().error().message(), errChecksum);
    }
    EXPECT_EQ(mustRead(*a, "a.txt"), "alpha\n");
    EXPECT_TRUE(a->openFile("c.txt")->verify().has_value());
  }
}

TEST_F(ZipOpen, fileErrors) {
  // No recipes: the call serves to create the temporary directory that the test writes its own
  // files into.
  load({});
  ASSERT_TRUE(generated());
  auto missing = Archive::open(path("missing.zip"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::notExist);
  EXPECT_EQ(missing.error().message(), "open " + path("missing.zip") + ": no such file or directory");
  // Empty, too short for an end record, long enough but without a signature, and exactly the 22
  // bytes of an end record with its signature zeroed.
  for (const std::string& junk : {std::string(), std::string("PK"), std::string(100, 'x'), std::string(22, '\0')}) {
    writeBytes(path("junk.zip"), junk);
    auto a = Archive::open(path("junk.zip"));
    ASSERT_FALSE(a.has_value()) << junk.size();
    EXPECT_EQ(a.error().message(), errFormat);
  }
  // The smallest archive: an end record alone.
  writeBytes(path("empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  auto empty = Archive::open(path("empty.zip"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->size(), 0u);
  // The root directory exists even when no entry implies it.
  EXPECT_TRUE((*empty)->openFile(".")->isDir());
}

// Where the records of an archive without a comment are.
struct Layout {
  // `end` is declared before `dir`, whose initialiser uses it. The bytes must number at least 22,
  // and without a comment the end record is exactly the last 22. A local64 of 0 means that there
  // is no ZIP64 locator.
  std::size_t end, dir, local64 = 0, end64 = 0;
  explicit Layout(const std::string& b) : end(b.size() - 22), dir(getLE(b, end + 16, 4)) {
    // The locator takes the 20 bytes right before the end record and is recognised by its
    // signature.
    if (end >= 20 && getLE(b, end - 20, 4) == 0x07064b50) {
      local64 = end - 20;
      // The locator's offset field is 8 bytes wide; the low 4 are enough for these small archives.
      end64 = getLE(b, local64 + 8, 4);
    }
  }
};

// How far a damaged archive gets: refused at open, opened but with at least one entry failing to
// read, or fully readable.
enum class Stage { open, read, ok };

TEST_F(ZipCorrupt, truncatedArchivesNeverOpen) {
  load({"small", "zip64", "infozip"});
  ASSERT_TRUE(generated());
  for (const char* file : {"small.zip", "zip64.zip", "infozip.zip", "infozip64.zip"}) {
    std::string raw = readBytes(path(file));
    // Tries each length from 0 to one byte short of the whole. The end record closes the file, so
    // even the longest cut loses part of it.
    for (std::size_t len = 0; len < raw.size(); ++len) {
      writeBytes(path("cut.zip"), raw.substr(0, len));
      auto a = Archive::open(path("cut.zip"));
      EXPECT_FALSE(a.has_value()) << file << " cut at " << len;
      // If a cut archive does open, the test has already failed, but reading it through still
      // shows whether it crashes.
      if (a) readEverything(**a);
    }
    // Bytes lost at the front shift every offset.
    for (std::size_t drop : {1, 4, 30}) {
      writeBytes(path("cut.zip"), raw.substr(drop));
      auto a = Archive::open(path("cut.zip"));
      EXPECT_FALSE(a.has_value()) << file << " without its first " << drop;
      if (a) readEverything(**a);
    }
  }
}

TEST_F(ZipCorrupt, damagedRecords) {
  load({"small", "zip64"});
  ASSERT_TRUE(generated());
  // Kept unmodified; each case edits its own copy, so damage does not add up.
  const std::string small = readBytes(path("small.zip"));
  const std::string z64 = readBytes(path("zip64.zip"));
  using Edit = std::function<void(std::string&, const Layout&)>;
  struct Case {
    const char* what;
    bool zip64;
    Stage stage;
    Edit edit;
  };
  const Case cases[] = {
      {"count one more", false, Stage::open, [](std::string& b, const Layout& l) {
         // The archive has 3 entries. Both counts, at 8 and 10, are raised together so that they
         // agree with each other and the directory itself has to disprove them.
         putLE(b, l.end + 8, 4, 2);
         putLE(b, l.end + 10, 4, 2);
       }},
      {"count one less", false, Stage::open, [](std::string& b, const Layout& l) { putLE(b, l.end + 10, 2, 2); }},
      {"count zero", false, Stage::open, [](std::string& b, const Layout& l) { putLE(b, l.end + 10, 0, 2); }},
      {"directory offset moved", false, Stage::open,
       [](std::string& b, const Layout& l) { putLE(b, l.end + 16, l.dir + 1, 4); }},
      {"directory offset past the file", false, Stage::open,
       [](std::string& b, const Layout& l) { putLE(b, l.end + 16, 0xfffffff0, 4); }},
      {"directory size one more", false, Stage::open,
       [](std::string& b, const Layout& l) { putLE(b, l.end + 12, getLE(b, l.end + 12, 4) + 1, 4); }},
      {"directory size huge", false, Stage::open,
       [](std::string& b, const Layout& l) { putLE(b, l.end + 12, 0xffffffff, 4); }},
      {"directory size zero", false, Stage::open, [](std::string& b, const Layout& l) { putLE(b, l.end + 12, 0, 4); }},
      {"comment longer than the file", false, Stage::open,
       [](std::string& b, const Layout& l) { putLE(b, l.end + 20, 1, 2); }},
      {"central signature", false, Stage::open, [](std::string& b, const Layout& l) { b[l.dir + 1] = 'X'; }},
      {"name length huge", false, Stage::open, [](std::string& b, const Layout& l) { putLE(b, l.dir + 28, 0xffff, 2); }},
      {"extra length huge", false, Stage::open,
       [](std::string& b, const Layout& l) { putLE(b, l.dir + 30, 0xffff, 2); }},
      {"local header inside the directory", false, Stage::open,
       [](std::string& b, const Layout& l) { putLE(b, l.dir + 42, l.dir - 10, 4); }},
      {"data runs into the directory", false, Stage::open, [](std::string& b, const Layout& l) {
         // Compressed and uncompressed size are set alike, as a stored entry needs. As many bytes
         // as precede the directory cannot fit once the local header takes at least 30 of them.
         putLE(b, l.dir + 20, l.dir, 4);
         putLE(b, l.dir + 24, l.dir, 4);
       }},
      {"ZIP64 size announced but missing", false, Stage::open,
       [](std::string& b, const Layout& l) { putLE(b, l.dir + 24, 0xffffffff, 4); }},
      {"data a little past its room", false, Stage::read, [](std::string& b, const Layout& l) {
         // The last entry's data may end at the directory, not past it.
         std::size_t last = l.dir;
         // A central record has 46 fixed bytes followed by name, extra field and comment, with
         // lengths at 28, 30 and 32. Two steps from the first record reach the third and last.
         for (int i = 0; i < 2; ++i) last += 46 + getLE(b, last + 28, 2) + getLE(b, last + 30, 2) + getLE(b, last + 32, 2);
         // Three bytes is a small overrun that open is expected to accept; it shows once the local
         // header gives the real start of the data. Both sizes grow equally, so the failure does
         // not come from a size mismatch.
         std::uint32_t n = getLE(b, last + 20, 4) + 3;
         putLE(b, last + 20, n, 4);
         putLE(b, last + 24, n, 4);
       }},
      {"local signature", false, Stage::read, [](std::string& b, const Layout&) { b[1] = 'X'; }},
      {"local name length huge", false, Stage::read, [](std::string& b, const Layout&) { putLE(b, 26, 0xffff, 2); }},
      {"sizes differ for a stored entry", false, Stage::read,
       [](std::string& b, const Layout& l) { putLE(b, l.dir + 20, getLE(b, l.dir + 20, 4) - 1, 4); }},
      {"bytes appended after the end record", false, Stage::ok, [](std::string& b, const Layout&) { b += "trail"; }},
      {"ZIP64 record offset past the file", true, Stage::open,
       [](std::string& b, const Layout& l) { putLE(b, l.local64 + 8, 0xffffffffffff0000, 8); }},
      {"ZIP64 record offset inside the locator", true, Stage::open,
       [](std::string& b, const Layout& l) { putLE(b, l.local64 + 8, l.local64 - 10, 8); }},
      {"ZIP64 record signature", true, Stage::open, [](std::string& b, const Layout& l) { b[l.end64 + 3] = 9; }},
      {"ZIP64 record size too small", true, Stage::open,
       [](std::string& b, const Layout& l) { putLE(b, l.end64 + 4, 10, 8); }},
      {"ZIP64 count absurd", true, Stage::open,
       [](std::string& b, const Layout& l) { putLE(b, l.end64 + 32, std::uint64_t(1) << 62, 8); }},
      {"ZIP64 directory size absurd", true, Stage::open,
       [](std::string& b, const Layout& l) { putLE(b, l.end64 + 40, ~std::uint64_t(0), 8); }},
      {"ZIP64 directory offset absurd", true, Stage::open,
       [](std::string& b, const Layout& l) { putLE(b, l.end64 + 48, ~std::uint64_t(0) - 5, 8); }},
      {"ZIP64 extra too short", true, Stage::open, [](std::string& b, const Layout& l) {
         // The second entry has sizes and offset in its ZIP64 field; claim that it is shorter.
         std::size_t second = l.dir + 46 + getLE(b, l.dir + 28, 2) + getLE(b, l.dir + 30, 2) + getLE(b, l.dir + 32, 2);
         // The extra area follows the name directly. Its first field starts with a 2-byte id,
         // where 1 marks ZIP64, and a 2-byte length.
         std::size_t field = second + 46 + getLE(b, second + 28, 2);
         ASSERT_EQ(getLE(b, field, 2), 1u);
         // A length of 8 leaves room for one 64-bit value, while the entry needs its sizes and its
         // offset from there.
         putLE(b, field + 2, 8, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string b = c.zip64 ? z64 : small;
    // Computed before the edit, so the offsets are those of the intact archive even when the edit
    // changes the very fields they came from.
    Layout l(b);
    if (c.zip64) {
      // Without a locator both ZIP64 offsets would be 0 and the edits would hit the first local
      // header instead.
      ASSERT_NE(l.local64, 0u);
    }
    c.edit(b, l);
    writeBytes(path("bad.zip"), b);
    auto a = Archive::open(path("bad.zip"));
    if (c.stage == Stage::open) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().message(), errFormat);
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().message();
    int failures = readEverything(**a);
    // A read case needs at least one failing entry, not all of them, as the other entries are
    // intact; an ok case needs none.
    EXPECT_EQ(failures > 0, c.stage == Stage::read) << failures;
  }
}

}  // namespace
}  // namespace dz::zip
