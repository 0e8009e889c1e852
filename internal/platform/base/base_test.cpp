/*
 * Pins down exact results of the base helpers: error texts and kinds, context endings, ASCII
 * folding, hexadecimal, percent and UTF-8 decoding, and the descriptor loops. Table tests run
 * every row through one call and print the input of a failing row. Each test builds its own data;
 * the one piece of shared state touched is the process locale, which the test that changes it puts
 * back.
 */
#include "internal/platform/base/ascii.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/hex.hpp"
#include "internal/platform/base/io.hpp"
#include "internal/platform/base/unique_fd.hpp"
#include "internal/platform/base/utf8.hpp"

#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <string>
#include <thread>

namespace dz {
namespace {

TEST(Error, SystemErrorsReadOpPathReason) {
  EXPECT_EQ(sysError("stat", "/x", ENOENT).message(), "stat /x: no such file or directory");
  EXPECT_EQ(sysError("stat", "/x", ENOENT).kind(), ErrorKind::notExist);
  EXPECT_EQ(sysError("open", "/y", EACCES).kind(), ErrorKind::permission);
  Error e = sysError("bind", EADDRINUSE).wrap("listen tcp 127.0.0.1:46173");
  EXPECT_EQ(e.message(), "listen tcp 127.0.0.1:46173: bind: address already in use");
  EXPECT_EQ(e.sysErrno(), EADDRINUSE);
}

// The window build sets the process locale from the environment; error texts must not follow it.
TEST(Error, SystemErrorTextsStayEnglishWhateverTheLocale) {
  // Copied, because a later setlocale call may overwrite the string it returned.
  const std::string old = std::setlocale(LC_ALL, nullptr);
  for (const char* name : {"C", "de_DE.UTF-8", "tr_TR.UTF-8", "zh_CN.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) == nullptr) continue;  // scripts/setup.sh generates them
    SCOPED_TRACE(name);
    EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
    EXPECT_EQ(errnoText(EACCES), "permission denied");
    EXPECT_EQ(errnoText(EADDRINUSE), "address already in use");
    EXPECT_EQ(errnoText(100000), "unknown error 100000");
    EXPECT_EQ(lookupErrorText(EAI_AGAIN), "Temporary failure in name resolution");
  }
  // The locale belongs to the whole process, so later tests would inherit the last one set here.
  std::setlocale(LC_ALL, old.c_str());
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context root;
  Context child = Context::withCancel(root);
  Context grandchild = Context::withCancel(child);
  EXPECT_FALSE(grandchild.done());
  // Cancelling the middle context sets only its own flag: the grandchild finds it by walking up
  // its parents, while the root never looks down.
  child.cancel();
  ASSERT_TRUE(grandchild.err().has_value());
  EXPECT_EQ(grandchild.err()->message(), "context canceled");
  EXPECT_EQ(grandchild.err()->kind(), ErrorKind::canceled);
  EXPECT_FALSE(root.done());
}

TEST(Context, DeadlinePasses) {
  Context c = Context::withTimeout(Context(), std::chrono::milliseconds(20));
  EXPECT_FALSE(c.done());
  // sleep_for waits at least 40 ms, past the 20 ms deadline; err() compares the clock when asked,
  // so no timer has to fire first.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  ASSERT_TRUE(c.err().has_value());
  EXPECT_EQ(c.err()->message(), "context deadline exceeded");
  EXPECT_EQ(c.err()->kind(), ErrorKind::deadline);
}

TEST(Ascii, FoldsAndComparesOnlyAsciiLetters) {
  EXPECT_TRUE(equalsIgnoreCase("If-None-Match", "if-none-MATCH"));
  EXPECT_FALSE(equalsIgnoreCase("If-None-Match", "If-None-Matc"));
  EXPECT_FALSE(equalsIgnoreCase("\xc4\xb0", "i"));  // a dotted capital I is no ASCII letter
  EXPECT_EQ(asciiLowered("GET /\xc3\x89t\xc3\xa9 HTTP"), "get /\xc3\x89t\xc3\xa9 http");
  EXPECT_EQ(asciiUpper('z'), 'Z');
  EXPECT_TRUE(startsWithIgnoreCase("Bytes=0-1", "bytes="));
  EXPECT_EQ(trimBlanks(" \t a b \t"), "a b");
  EXPECT_TRUE(isDigit('7'));
  EXPECT_FALSE(isDigit('a'));
  EXPECT_FALSE(isAsciiAlpha('\xe9'));
  std::string n = "n=";
  appendNumber(n, std::uint64_t{18446744073709551615u});
  appendNumber(n, 255, 16);
  EXPECT_EQ(n, "n=18446744073709551615ff");
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  std::string out = "x";
  // The explicit length is needed because the bytes begin with NUL, which would otherwise end the
  // string at once.
  appendHexLower(out, std::string("\x00\x7f\xab\xff", 4));
  EXPECT_EQ(out, "x007fabff");
  EXPECT_EQ(hexDigit('F'), 15);
  EXPECT_EQ(hexDigit('a'), 10);
  EXPECT_EQ(hexDigit('g'), -1);
}

TEST(PercentDecode, Table) {
  struct Case {
    std::string_view in;
    bool plusAsSpace, ok;
    std::string_view want;
  };
  // A decoded plus is not read again: with plusAsSpace, "a+b%2B" gives "a b+". "/a%2" fails
  // because the % at index 2 needs a digit at index 4 and the size is 4.
  const Case cases[] = {
      {"/plain", false, true, "/plain"},
      {"/a%20b", false, true, "/a b"},
      {"/a%2Fb", false, true, "/a/b"},
      {"/%e4%B8%ad", false, true, "/\xe4\xb8\xad"},
      {"/x%41", false, true, "/xA"},
      {"a+b", false, true, "a+b"},
      {"a+b%2B", true, true, "a b+"},
      {"+", true, true, " "},
      {"", false, true, ""},
      {"/%zz", false, false, ""},
      {"/%", false, false, ""},
      {"/a%2", false, false, ""},
      {"/%2g", false, false, ""},
      {"/%%41", false, false, ""},
      {"a+%4", true, false, ""},
  };
  for (const auto& c : cases) {
    // Old content shows that a success replaces out; after a failure out is not compared, as it
    // may hold the part decoded so far.
    std::string out = "old";
    ASSERT_EQ(percentDecode(c.in, out, c.plusAsSpace), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

TEST(Utf8, DecodesOneSequenceOrOneBadByte) {
  struct Case {
    std::string_view in;
    char32_t cp;  // 0 when invalid
    std::size_t len;
  };
  // An invalid sequence has length 1, so a scanner can step over one byte and try again. As a
  // worked row, the bytes e6 96 87 carry 6, 0x16 and 7: 0x6000 + 0x580 + 7 = 0x6587.
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xc3\xa9x", 0xe9, 2},
      {"\xe6\x96\x87", 0x6587, 3},
      {"\xe0\xa0\x80", 0x800, 3},       // shortest 3-byte form
      {"\xed\x9f\xbf", 0xd7ff, 3},      // just below the surrogates
      {"\xf0\x9f\x98\x80", 0x1f600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"\xc0\x80", 0, 1},                 // overlong
      {"\xe0\x9f\xbf", 0, 1},           // overlong 3-byte
      {"\xf0\x8f\xbf\xbf", 0, 1},       // overlong 4-byte
      {"\xed\xa0\x80", 0, 1},           // surrogate
      {"\xf4\x90\x80\x80", 0, 1},       // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 1},
      {"\x80", 0, 1},                     // a lone continuation byte
      {"\xe6\x96", 0, 1},                // truncated
      {"\xe6\x96\x41", 0, 1},           // bad continuation
  };
  for (const auto& c : cases) {
    const Utf8Rune r = decodeUtf8(c.in, 0);
    EXPECT_EQ(r.valid, c.cp != 0) << testing::PrintToString(c.in);
    EXPECT_EQ(r.len, c.len) << testing::PrintToString(c.in);
    EXPECT_EQ(static_cast<std::uint32_t>(r.cp), static_cast<std::uint32_t>(c.cp)) << testing::PrintToString(c.in);
  }
  // A sequence is read where it starts, not past the end of the view.
  EXPECT_FALSE(decodeUtf8(std::string_view("\xe6\x96\x87", 2), 0).valid);
  EXPECT_EQ(decodeUtf8("a\xc3\xa9", 1).cp, char32_t{0xe9});
}

TEST(Io, WritesEverythingAndReadsToTheEnd) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  std::string data(1 << 20, 'w');  // more than a pipe holds: many partial writes
  std::string got;
  // The reader must already be draining the pipe, or writeAll would block for good once it is
  // full.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  // EXPECT rather than ASSERT: returning here would destroy a joinable thread, which ends the
  // process.
  EXPECT_TRUE(writeAll(writeEnd.get(), data));
  // Closing the last write end makes read return 0; without it the loop never ends and join hangs.
  writeEnd.reset();
  reader.join();
  EXPECT_EQ(got, data);

  UniqueFd file(::memfd_create("io_test", MFD_CLOEXEC));
  ASSERT_TRUE(writeAll(file.get(), "0123456789"));
  char buf[16];
  // pread ignores the file position that the write left at the end; from offset 4 of 10 bytes, 6
  // remain.
  auto n = preadFull(file.get(), buf, sizeof buf, 4);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "456789");  // short at the end of the file

  UniqueFd closed(::dup(file.get()));
  // The number is kept past the close so that both calls fail with EBADF; nothing opens a
  // descriptor in between that could take it over.
  int number = closed.get();
  closed.reset();
  auto w = writeAll(number, "x", "/tmp/f");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "write /tmp/f: bad file descriptor");
  auto r = preadFull(number, buf, 1, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read: bad file descriptor");
}

}  // namespace
}  // namespace dz
