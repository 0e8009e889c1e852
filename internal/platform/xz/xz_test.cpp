/*
 * Tests the decoder and encoder against each other and against the xz command. Data made by
 * sampleData() is compressed by either side, fed to the decoder through an in-memory or descriptor
 * source, and compared with the original; damaged input is matched with exact error texts. The
 * fixture supplies a temporary directory, and the tests run xz, cmp and grep through the shell.
 */
#include "internal/platform/xz/xz.hpp"

#include "internal/platform/fs/fs.hpp"
#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace dz::xz {
namespace {

// Some text that compresses well followed by bytes that do not, so blocks of both kinds occur.
std::string sampleData(std::size_t size, unsigned seed) {
  // A fixed seed gives the same numbers on every run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size);
  while (s.size() < size / 2) s += "line " + std::to_string(rng() % 1000) + " of the sample text\n";
  while (s.size() < size) s.push_back(static_cast<char>(rng()));
  // The last text line may run past a small size, so the result is cut to length.
  s.resize(size);
  return s;
}

// A source over a string that hands out at most `step` bytes per call.
Source stringSource(std::string data, std::size_t step = SIZE_MAX) {
  // The position is shared, so copies of the source continue from the same place; the pointer also
  // lets the const call operator advance it.
  auto pos = std::make_shared<std::size_t>(0);
  return [data = std::move(data), step, pos](char* buf, std::size_t n) -> Result<std::size_t> {
    // At the end of the data k becomes 0, which is how a source signals the end of input.
    std::size_t k = std::min({n, step, data.size() - *pos});
    std::copy_n(data.data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

struct Decoded {
  std::string data;
  std::optional<Error> err;
};

// Collects output until the end or an error and returns whatever was decoded before the error
// along with it. bufSize must not be zero, since a read of zero bytes returns 0 and would pass for
// the end.
Decoded decodeAll(Decoder& d, std::size_t bufSize) {
  Decoded out;
  std::vector<char> buf(bufSize);
  for (;;) {
    auto n = d.read(buf.data(), buf.size());
    if (!n) {
      out.err = n.error();
      // The error sticks.
      auto again = d.read(buf.data(), buf.size());
      EXPECT_TRUE(!again && again.error().message() == n.error().message());
      return out;
    }
    if (*n == 0) return out;
    out.data.append(buf.data(), *n);
  }
}

Decoded decodeString(const std::string& xz, std::size_t bufSize = 64 * 1024, std::size_t step = SIZE_MAX) {
  auto d = Decoder::open(stringSource(xz, step));
  // An error from open looks the same as one from read here; a test that has to tell them apart
  // opens the decoder itself.
  if (!d) return {"", d.error()};
  return decodeAll(*d, bufSize);
}

class XzTest : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  void writeFile(const std::string& name, const std::string& data) const {
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before a command reads it.
    std::ofstream(at(name), std::ios::binary) << data;
  }
  std::string readFile(const std::string& name) const {
    auto r = fs::readFile(at(name));
    EXPECT_TRUE(r) << name;
    return r ? *r : std::string();
  }
  // Compresses `data` with the xz command and returns the .xz bytes.
  std::string xzCommand(const std::string& data, const std::string& flags = "") {
    writeFile("in", data);
    // The flags are left unquoted so that the shell splits them into several arguments. Each call
    // overwrites the same two files.
    std::string cmd = "xz -c " + flags + " '" + at("in") + "' > '" + at("in.xz") + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return readFile("in.xz");
  }

  // Must stay ahead of dir_, which is initialized from it.
  dztest::TempDir tmp_{"dz-xz-test-"};
  const std::string dir_ = tmp_.path();
};

TEST_F(XzTest, DecodesFilesOfTheXzCommandWithAnyBufferSize) {
  std::string data = sampleData(300000, 1);
  std::string xz = xzCommand(data, "-6 --check=crc64");
  for (std::size_t bufSize : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20}) {
    // A step of 5 is less than the 12-byte stream header, so open() needs three fills before it
    // has seen the whole header.
    for (std::size_t step : {std::size_t{5}, SIZE_MAX}) {
      if (bufSize == 1 && step == 5) continue;  // slow and adds nothing over the other pairs
      Decoded got = decodeString(xz, bufSize, step);
      // The message is evaluated only if the expectation fails, so an empty err is not
      // dereferenced.
      EXPECT_FALSE(got.err) << got.err->message();
      EXPECT_EQ(got.data, data) << "buffer " << bufSize << ", step " << step;
    }
  }
}

TEST_F(XzTest, ReadsConcatenatedStreamsWithPadding) {
  std::string a = sampleData(70000, 2);
  std::string b = sampleData(1000, 3);
  std::string xa = xzCommand(a, "--check=sha256");
  std::string xb = xzCommand(b, "--check=none");
  // Stream padding has to be a multiple of four zero bytes. The two streams also use different
  // checks, so the decoder must take the check type from each header anew.
  std::string pad4(4, '\0');
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"cat a b", xa + xb, a + b},
      {"padding between and after", xa + pad4 + pad4 + xb + pad4, a + b},
      {"three streams", xb + xa + xb, b + a + b},
  };
  for (const auto& c : cases) {
    Decoded got = decodeString(c.input);
    EXPECT_FALSE(got.err) << c.name << ": " << got.err->message();
    // Compared inside EXPECT_TRUE so that a mismatch does not print tens of thousands of bytes.
    EXPECT_TRUE(got.data == c.want) << c.name;
  }
}

TEST_F(XzTest, Failures) {
  std::string data = sampleData(200000, 4);
  std::string xz = xzCommand(data);
  std::string corrupt = xz;
  // XOR with a nonzero value is certain to change the byte, and the middle of the file lies in
  // compressed data.
  corrupt[xz.size() / 2] ^= 0x55;

  // The check field lies just before the index; the footer gives the index size.
  std::size_t footer = xz.size() - 12;
  std::uint32_t backward = 0;
  // The index size is stored little-endian after the footer's four-byte CRC, as a number of
  // four-byte units less one: a stored 3 means (3 + 1) * 4 = 16 bytes. The loop starts at the
  // highest byte.
  for (int i = 3; i >= 0; --i) backward = backward << 8 | static_cast<unsigned char>(xz[footer + 4 + i]);
  std::size_t index = footer - (backward + 1) * 4;
  std::string badCheck = xz;
  badCheck[index - 1] ^= 0x01;  // last byte of the CRC64

  struct Case {
    const char* name;
    std::string input;
    const char* message;
    bool failsAtOpen;
  };
  // Only the input with a wrong signature fails at open. Seven bytes are fewer than a header, so
  // open() stops at the end of input without an error and the first read reports it, as with the
  // empty input.
  const Case cases[] = {
      {"not xz", "PK\x03\x04 this is a zip, not xz", "xz: file format not recognized", true},
      {"corrupt byte", corrupt, "xz: data is corrupt", false},
      {"integrity check", badCheck, "xz: data is corrupt", false},
      {"truncated", xz.substr(0, xz.size() - 20), "xz: unexpected end of input", false},
      {"truncated header", xz.substr(0, 7), "xz: unexpected end of input", false},
      {"empty", "", "xz: unexpected end of input", false},
      {"padding not a multiple of four", xz + std::string(3, '\0'), "xz: data is corrupt", false},
      {"garbage after the stream", xz + "garbage after the stream", "xz: data is corrupt", false},
  };
  for (const auto& c : cases) {
    auto d = Decoder::open(stringSource(c.input));
    if (c.failsAtOpen) {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().message(), c.message) << c.name;
      continue;
    }
    ASSERT_TRUE(d) << c.name << ": " << d.error().message();
    Decoded got = decodeAll(*d, 65536);
    ASSERT_TRUE(got.err) << c.name;
    EXPECT_EQ(got.err->message(), c.message) << c.name;
  }

  // A bad check is only found after all the data has come out.
  EXPECT_EQ(decodeString(badCheck).data, data);
}

TEST_F(XzTest, SourceErrorsPassUnchanged) {
  std::string xz = xzCommand(sampleData(100000, 5));
  auto calls = std::make_shared<int>(0);
  Source inner = stringSource(xz, 1000);
  auto d = Decoder::open([inner, calls](char* buf, std::size_t n) -> Result<std::size_t> {
    // The first call delivers 1000 bytes, enough for the header, so open() succeeds. Half of the
    // sample is random and hardly compresses, so a third call is certain to come during decoding.
    if (++*calls == 3) return failure("read /x/download.xz: input/output error");
    return inner(buf, n);
  });
  ASSERT_TRUE(d);
  Decoded got = decodeAll(*d, 4096);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->message(), "read /x/download.xz: input/output error");
}

TEST_F(XzTest, FdSourceReadsAFileFromItsOffset) {
  std::string data = sampleData(50000, 6);
  writeFile("pkg.xz", "skip" + xzCommand(data));
  auto f = fs::openRead(at("pkg.xz"));
  ASSERT_TRUE(f);
  // Without the seek the decoder would meet "skip" in place of the xz signature.
  ASSERT_EQ(::lseek(f->fd(), 4, SEEK_SET), 4);
  auto d = Decoder::open(fdSource(f->fd()));
  ASSERT_TRUE(d);
  Decoded got = decodeAll(*d, 8192);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.data, data);

  // A descriptor that cannot be read.
  auto bad = Decoder::open(fdSource(-1));
  // open() already pulls input for the header, so the failed read shows up here and not in a later
  // read().
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "read: bad file descriptor");
}

TEST_F(XzTest, EncoderRoundTripsThroughBothDecoders) {
  std::string data = sampleData(3 << 20, 7);
  struct Case {
    Check check;
    const char* checkName;
    std::uint32_t threads;
  };
  // Zero threads in the second case takes the path that derives the count from cores and memory.
  for (const Case& c : {Case{Check::crc64, "CRC64", 4}, Case{Check::sha256, "SHA-256", 0}}) {
    auto out = fs::create(at("out.xz"));
    ASSERT_TRUE(out);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    EncoderOptions opts;
    opts.preset = 1;
    opts.threads = c.threads;
    opts.check = c.check;
    // 3 MiB in blocks of 256 KiB make 12 blocks. The writes of 100000 bytes do not line up with
    // them, so blocks are filled across calls.
    opts.blockSize = 256 * 1024;  // several blocks, so several threads take part
    auto enc = Encoder::open(out->fd(), opts, [&](std::uint64_t in, std::uint64_t outBytes) -> Result<void> {
      progress.emplace_back(in, outBytes);
      return {};
    });
    ASSERT_TRUE(enc) << enc.error().message();
    for (std::size_t pos = 0; pos < data.size(); pos += 100000) {
      ASSERT_TRUE(enc->write(std::string_view(data).substr(pos, 100000)));
    }
    ASSERT_TRUE(enc->finish());
    ASSERT_TRUE(out->close());

    std::string xz = readFile("out.xz");
    ASSERT_FALSE(progress.empty());
    for (std::size_t i = 1; i < progress.size(); ++i) {
      // Reports may repeat a value but must not go backwards.
      EXPECT_GE(progress[i].first, progress[i - 1].first);
      EXPECT_GE(progress[i].second, progress[i - 1].second);
    }
    // The last report comes from finish(), after the index and footer were written, so its totals
    // must equal the data size and the file size.
    EXPECT_EQ(progress.back().first, data.size());
    EXPECT_EQ(progress.back().second, xz.size());

    Decoded got = decodeString(xz);
    EXPECT_FALSE(got.err);
    EXPECT_TRUE(got.data == data) << c.checkName;

    // A pipeline returns the status of its last command, so it is cmp that decides the result.
    std::string cmd = "xz -dc '" + at("out.xz") + "' | cmp -s - '" + at("in") + "'";
    writeFile("in", data);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << c.checkName;
    cmd = "xz --robot --list '" + at("out.xz") + "' | grep -q '" + c.checkName + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << c.checkName;
  }
}

TEST_F(XzTest, EncoderErrors) {
  // An empty input still makes a valid stream.
  {
    auto out = fs::create(at("empty.xz"));
    ASSERT_TRUE(out);
    auto enc = Encoder::open(out->fd());
    ASSERT_TRUE(enc);
    ASSERT_TRUE(enc->finish());
    Decoded got = decodeString(readFile("empty.xz"));
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.data, "");
  }

  int ro = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(ro, 0);
  fs::File guard(ro);
  auto enc = Encoder::open(ro, {.preset = 0, .threads = 1});
  ASSERT_TRUE(enc);
  (void)enc->write(sampleData(1 << 20, 8));
  // Whether write() above already fails depends on when output is flushed, so its result is
  // ignored. finish() has to write the rest of the stream and therefore must fail.
  auto r = enc->finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write: bad file descriptor");

  auto opts = Encoder::open(ro, {.preset = 12});
  ASSERT_FALSE(opts);
  EXPECT_EQ(opts.error().message(), "xz: unsupported options");

  // The progress callback's error stops the compression.
  auto out = fs::create(at("stopped.xz"));
  ASSERT_TRUE(out);
  auto stopped = Encoder::open(out->fd(), {.preset = 0, .threads = 1},
                               [](std::uint64_t, std::uint64_t) -> Result<void> { return failure("stop"); });
  ASSERT_TRUE(stopped);
  // Three bytes do not fill the output buffer, but write() reports progress after each successful
  // call, so the callback's error comes back from here.
  auto w = stopped->write("abc");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "stop");
}

}  // namespace
}  // namespace dz::xz
