#include "internal/platform/zipwrite/zipwrite.hpp"

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/zip/zip.hpp"
#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace dz::zipwrite {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono;

Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return time_point_cast<system_clock::duration>(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) +
                                                 seconds(s));
}

std::string readBytes(const std::string& path) {
  auto r = fs::readFile(path);
  return r ? *r : std::string();
}

using Dir = dztest::TempDir;

// A source descriptor over `data`, read from its start.
fs::File source(const Dir& dir, const std::string& name, const std::string& data) {
  auto f = fs::create(dir.at(name));
  EXPECT_TRUE(f.has_value());
  EXPECT_TRUE(f->writeAll(data).has_value());
  EXPECT_EQ(::lseek(f->fd(), 0, SEEK_SET), 0);
  return std::move(*f);
}

// Tests whether python3 and unzip are happy with the archive, when they are installed.
void checkWithOtherReaders(const std::string& path, std::size_t entries) {
  if (std::system("command -v python3 >/dev/null && command -v unzip >/dev/null") != 0) return;
  std::string py = "python3 -c 'import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "assert z.testzip() is None\n"
                   "assert len(z.infolist()) == int(sys.argv[2])' '" +
                   path + "' " + std::to_string(entries);
  EXPECT_EQ(std::system(py.c_str()), 0) << "python zipfile rejects " << path;
  EXPECT_EQ(std::system(("unzip -tqq '" + path + "' >/dev/null").c_str()), 0) << "unzip -t rejects " << path;
}

// Each test writes one archive, out.zip, in a directory of its own.
class ZipWriterTest : public ::testing::Test {
 protected:
  Dir dir{"dz-zipwrite-"};
  const std::string out = dir.at("out.zip");
  fs::File file = fs::create(out).value();
};

struct Layout {
  const char* label;
  Options options;
};

class ZipWriterLayout : public ZipWriterTest, public ::testing::WithParamInterface<Layout> {};

// Entries small and large (a large one outgrows the output buffer, so its header is completed in
// place on disk), ASCII and not, read back by our reader and two others.
TEST_P(ZipWriterLayout, EntriesReadBackExactly) {
  const std::string big = [] {
    std::string s(3 * (1 << 20) + 17, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
    return s;
  }();
  const Time t1 = utc(2026, 11, 18, 22, 54, 53);
  const Time t2 = utc(2001, 2, 3, 4, 5, 6) + milliseconds(999);
  {
    Writer w(file.fd(), out, GetParam().options);
    ASSERT_TRUE(w.add("index.html", t1, std::string_view("<html>hi</html>\n")));
    fs::File src = source(dir, "big", big);
    ASSERT_TRUE(w.add("assets/big.bin", t2, src.fd(), big.size()));
    ASSERT_TRUE(w.add("zh/\xe6\x8c\x87\xe5\x8d\x97.html", t1, std::string_view("zh")));
    ASSERT_TRUE(w.add("empty.txt", t1, std::string_view()));
    auto size = w.finish();
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(*size, sfs::file_size(out));
    EXPECT_FALSE(w.add("late", t1, std::string_view("x")));
  }
  auto a = zip::Archive::open(out);
  ASSERT_TRUE(a) << a.error().message();
  const auto& es = (*a)->entries();
  ASSERT_EQ(es.size(), 4u);
  const char* names[] = {"index.html", "assets/big.bin", "zh/\xe6\x8c\x87\xe5\x8d\x97.html", "empty.txt"};
  for (std::size_t i = 0; i < es.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(es[i].name, names[i]);
    EXPECT_EQ(es[i].method, zip::methodStore);
    EXPECT_EQ(es[i].creator(), zip::creatorUnix);
    EXPECT_EQ(es[i].mode, static_cast<mode_t>(S_IFREG | 0644));
    EXPECT_EQ((es[i].flags & (1 << 11)) != 0, i == 2) << "UTF-8 flag only for the non-ASCII name";
    EXPECT_TRUE((*a)->verify(i)) << "CRC-32";
  }
  EXPECT_EQ(es[0].modTime, t1);
  EXPECT_EQ(es[1].modTime, floor<seconds>(t2)) << "whole seconds, rounded down";
  EXPECT_EQ(es[1].uncompressedSize, big.size());
  EXPECT_EQ(*(*a)->readAll(1), big);
  EXPECT_EQ(*(*a)->readAll(0), "<html>hi</html>\n");
  checkWithOtherReaders(out, 4);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ZipWriterLayout,
                         ::testing::Values(Layout{"classic", {}}, Layout{"zip64", {.forceZip64 = true}}),
                         [](const auto& info) { return std::string(info.param.label); });

// Small archives carry exactly the local headers, data, central records and end record, with the
// timestamp as the only extra field: no ZIP64 records, comments or padding.
TEST_F(ZipWriterTest, SmallArchiveHasNoZip64Records) {
  Writer w(file.fd(), out);
  ASSERT_TRUE(w.add("a.txt", Time{}, std::string_view("12345")));
  ASSERT_TRUE(w.add("b/c.txt", Time{}, std::string_view("")));
  auto size = w.finish();
  ASSERT_TRUE(size);
  const std::uint64_t expected = (30 + 5 + 9 + 5) + (30 + 7 + 9) + (46 + 5 + 9) + (46 + 7 + 9) + 22;
  EXPECT_EQ(*size, expected);
  const std::string bytes = readBytes(out);
  EXPECT_EQ(bytes.find("PK\x06\x06"), std::string::npos);
  EXPECT_EQ(bytes.find("PK\x06\x07"), std::string::npos);
}

// More than 65535 entries need the ZIP64 end records; every reader must still see all of them.
TEST_F(ZipWriterTest, ManyEntriesUseZip64EndRecords) {
  constexpr std::size_t count = 70000;
  {
    Writer w(file.fd(), out);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(w.add("f/" + std::to_string(i), Time{}, std::string_view(i % 7 == 0 ? "x" : "")));
    }
    ASSERT_TRUE(w.finish());
  }
  const std::string bytes = readBytes(out);
  EXPECT_NE(bytes.find("PK\x06\x06"), std::string::npos);
  auto a = zip::Archive::open(out);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ((*a)->size(), count);
  EXPECT_EQ((*a)->entries().back().name, "f/69999");
  EXPECT_TRUE((*a)->verify(count - 7));
  checkWithOtherReaders(out, count);
}

TEST_F(ZipWriterTest, RefusesBadNamesAndKeepsGoing) {
  Writer w(file.fd(), out);
  ASSERT_TRUE(w.add("a", Time{}, std::string_view("1")));
  const std::string cases[] = {"", ".", "/abs", "dir/", "a//b", "./a", "a/../b", "..", "bad\xff",
                               std::string(65536, 'n')};
  for (const std::string& name : cases) {
    auto r = w.add(name, Time{}, std::string_view("x"));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message().rfind("zip: invalid entry name ", 0), 0u) << r.error().message();
  }
  auto dup = w.add("a", Time{}, std::string_view("2"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "zip: duplicate entry name \"a\"");
  // A refused name writes nothing: the archive still holds the one good entry.
  ASSERT_TRUE(w.add("b", Time{}, std::string_view("2")));
  ASSERT_TRUE(w.finish());
  auto a = zip::Archive::open(out);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->size(), 2u);
}

// A source that does not hold the announced size fails the entry and the rest of the archive.
TEST_F(ZipWriterTest, SourceOfWrongLengthFails) {
  struct Case {
    std::uint64_t announced;
    const char* message;
  } cases[] = {
      {6, "zip: \"f\": source ended after 5 of 6 bytes"},
      {4, "zip: \"f\": source holds more than 4 bytes"},
  };
  for (const Case& c : cases) {
    Writer w(file.fd(), out);
    fs::File src = source(dir, "src", "12345");
    auto r = w.add("f", Time{}, src.fd(), c.announced);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(w.add("g", Time{}, std::string_view("x")));
    EXPECT_FALSE(w.finish());
  }
}

TEST(ZipWriterTimes, DosDateTimeAndUnixTime) {
  struct Case {
    Time t;
    std::uint16_t date, time;
    std::uint32_t unix;
  } cases[] = {
      {utc(1980, 1, 1, 0, 0, 0), (0 << 9) | (1 << 5) | 1, 0, 315532800},
      {utc(2026, 11, 18, 22, 54, 53), (46 << 9) | (11 << 5) | 18, (22 << 11) | (54 << 5) | 26, 1795042493},
      {utc(1979, 12, 31, 23, 59, 59), (0 << 9) | (1 << 5) | 1, 0, 315532799},  // before DOS time
      {Time{} - seconds(1), (0 << 9) | (1 << 5) | 1, 0, 0},                    // before 1970
      {utc(2040, 1, 1, 0, 0, 0), (60 << 9) | (1 << 5) | 1, 0, 0x7fffffff},   // beyond signed 32 bits
      {utc(2200, 1, 1, 0, 0, 0), (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29, 0x7fffffff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix);
    DosDateTime d = dosDateTime(c.t);
    EXPECT_EQ(d.date, c.date);
    EXPECT_EQ(d.time, c.time);
    EXPECT_EQ(unixTime(c.t), c.unix);
    if (c.t >= utc(1980, 1, 1, 0, 0, 0) && c.t < utc(2108, 1, 1, 0, 0, 0)) {
      const auto lost = c.t - zip::dosTime(d.date, d.time);  // the odd second, read back as UTC
      EXPECT_TRUE(lost >= seconds(0) && lost < seconds(2)) << "round trip";
    }
  }
}

}  // namespace
}  // namespace dz::zipwrite
