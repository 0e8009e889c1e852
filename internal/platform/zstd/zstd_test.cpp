/*
 * Checks that patches round-trip, that damaged or mismatched input is refused, that progress
 * reports keep to their step and that the window is sized right. Most tests build a reference and
 * a rearranged target, have encode write the frame to a temporary file and read it back, then pass
 * it to decode, which returns the output or the first error. The data is pseudorandom and barely
 * compresses by itself, so a small frame shows that the reference was used.
 */
#include "internal/platform/zstd/zstd.hpp"

#include "internal/platform/fs/fs.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace dz::zstd {
namespace {

// A fixed seed gives the same bytes on each run, since the standard defines the mt19937 sequence.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A reference and a target that shares nearly all of it, the shared parts far apart and moved.
struct Pair {
  std::string reference = randomBytes(3 << 20, 1);
  // The last 1 MiB comes first, then 7 new bytes, then the first 2 MiB: 3145735 bytes in all. It
  // is built from reference, which must therefore stay declared before it.
  std::string target = reference.substr(2 << 20) + "an edit" + reference.substr(0, 2 << 20);
};

// Uses EXPECT rather than ASSERT because a fatal assertion can't return from a function with a
// result.
std::string encode(const std::string& reference, const std::string& target, const dztest::TempDir& dir) {
  auto out = fs::create(dir.at("patch.zst"));
  EXPECT_TRUE(out);
  EXPECT_TRUE(encodePatch(reference, target, out->fd(), out->path(), 3));
  return readAll(dir.at("patch.zst"));
}

// Here step is the size of the pieces fed, not the decoder's reporting step. A frame that runs out
// early raises no zstd error, so the finished check turns it into "unfinished".
Result<std::string> decode(const std::string& reference, const std::string& patch, std::size_t outSize,
                           std::size_t step = 4096) {
  std::string out(outSize, '\0');
  auto dec = PatchDecoder::open(reference, out.data(), out.size());
  if (!dec) return dec.error();
  for (std::size_t at = 0; at < patch.size(); at += step) {
    if (auto r = dec->feed(std::string_view(patch).substr(at, step)); !r) return r.error();
  }
  if (!dec->finished()) return failure("unfinished");
  out.resize(dec->produced());
  return out;
}

TEST(Patch, RoundTripsSmallAgainstItsReferenceAndReadsTheCommandLineToolsFrames) {
  dztest::TempDir dir;
  Pair p;
  const std::string patch = encode(p.reference, p.target, dir);
  EXPECT_LT(patch.size(), 4096u);
  // Pieces of 777 bytes cut the frame at arbitrary places, so decoding has to resume across feed
  // calls.
  auto back = decode(p.reference, patch, p.target.size(), 777);
  ASSERT_TRUE(back) << back.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print MiB of binary data.
  EXPECT_TRUE(*back == p.target);

  // The frames of the zstd tool (--patch-from) decode too: the format is the standard one.
  if (std::system("command -v zstd >/dev/null") != 0) GTEST_SKIP() << "no zstd tool";
  std::ofstream(dir.at("ref"), std::ios::binary) << p.reference;
  std::ofstream(dir.at("new"), std::ios::binary) << p.target;
  // Reference and target add up to 6291463 bytes, which needs a window of 2^23, the same limit the
  // decoder sets for these sizes.
  const std::string cmd = "zstd -q --long=23 --patch-from=" + dir.at("ref") + " " + dir.at("new") + " -o " +
                          dir.at("tool.zst");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto tool = decode(p.reference, readAll(dir.at("tool.zst")), p.target.size());
  ASSERT_TRUE(tool) << tool.error().message();
  EXPECT_TRUE(*tool == p.target);
}

TEST(Patch, RefusesWhatIsNotItsFrameWhole) {
  dztest::TempDir dir;
  Pair p;
  const std::string patch = encode(p.reference, p.target, dir);
  std::string otherReference = p.reference;
  // Byte 100 lies in the part the target reuses, so the frame still parses but rebuilds different
  // bytes, and the content checksum exposes the wrong reference.
  otherReference[100] ^= 1;
  std::string corrupt = patch;
  corrupt[corrupt.size() / 2] ^= 0x55;
  struct Case {
    const char* what;
    std::string reference, patch;
    std::size_t outSize;
    const char* error;  // a prefix of the message; "" for any zstd error
  } cases[] = {
      {"output larger than announced", p.reference, patch, p.target.size() - 1, "zstd: output larger than"},
      {"data after the frame", p.reference, patch + "x", p.target.size(), "zstd: data after the end of the frame"},
      {"cut short", p.reference, patch.substr(0, patch.size() - 1), p.target.size(), "unfinished"},
      {"another reference", otherReference, patch, p.target.size(), "zstd: "},
      {"corrupt", p.reference, corrupt, p.target.size(), "zstd: "},
      {"not zstd", p.reference, "PK\3\4 not a frame", p.target.size(), "zstd: "},
  };
  for (const Case& c : cases) {
    auto got = decode(c.reference, c.patch, c.outSize);
    ASSERT_FALSE(got) << c.what;
    // rfind with position 0 matches only at the start of the message, so this is a prefix test.
    EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << c.what << ": " << got.error().message();
  }
}

TEST(Patch, ReportsItsOutputInStepsEvenWhenAFewBytesOfFrameStandForMiB) {
  // 24 MiB copied from a reference in a frame of a few KiB, fed whole.
  dztest::TempDir dir;
  const std::string reference = randomBytes(24 << 20, 2);
  const std::string target = reference.substr(12 << 20) + "an edit" + reference.substr(0, 12 << 20);
  const std::string patch = encode(reference, target, dir);
  // Fed in one piece, so the decoder's own slicing is what keeps the reports close together.
  ASSERT_LT(patch.size(), 64u << 10);
  constexpr std::size_t step = 1 << 20;
  std::string out(target.size(), '\0');
  std::vector<std::size_t> steps;
  auto dec = PatchDecoder::open(reference, out.data(), out.size(), step, [&](std::size_t produced) {
    // What is reported is final already.
    EXPECT_EQ(std::string_view(out).substr(0, produced), std::string_view(target).substr(0, produced));
    steps.push_back(produced);
  });
  ASSERT_TRUE(dec);
  ASSERT_TRUE(dec->feed(patch));
  ASSERT_TRUE(dec->finished());
  EXPECT_TRUE(out == target);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), target.size());
  std::size_t last = 0;
  for (std::size_t at : steps) {
    // Strictly rising counts also rule out a second report of the final size.
    EXPECT_GT(at, last);
    // A report comes after the decoder call that passes the step, so it can overshoot; the test
    // allows up to 1 MiB for that, 2 MiB between reports in all.
    EXPECT_LE(at - last, step + (1u << 20)) << "from " << last << " to " << at;
    last = at;
  }
}

TEST(Patch, WindowCoversReferenceAndTarget) {
  EXPECT_EQ(patchWindowLog(0, 0), 10);
  EXPECT_EQ(patchWindowLog(1 << 20, 1 << 20), 21);
  // One byte over 2^21 doubles the window.
  EXPECT_EQ(patchWindowLog((1 << 20) + 1, 1 << 20), 22);
  // 6 GiB would need 33, so this exercises the cap; the 64-bit operand keeps the shift from
  // overflowing int.
  EXPECT_EQ(patchWindowLog(std::uint64_t(3) << 30, std::uint64_t(3) << 30), 31);
}

}  // namespace
}  // namespace dz::zstd
