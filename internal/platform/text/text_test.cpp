/*
 * Checks quoting, duration formatting and UTF-8 validation against tables of inputs and expected
 * results. The loops use EXPECT, so one failing row does not hide the rows after it, and each
 * failure message carries a label that identifies its row.
 */
#include "internal/platform/text/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using dz::text::formatDuration;
using dz::text::quote;
using dz::text::validUtf8;

TEST(Quote, Table) {
  // The raw literals hold the expected text exactly, outer quotes and backslashes included. Rows
  // whose output keeps non-ASCII bytes use ordinary literals instead, because \x is not an escape
  // inside a raw one. The NUL row passes its length, since a string built from the bare literal
  // would end after "nul".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"/srv/build-docs-offline", R"("/srv/build-docs-offline")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"'single' and ` kept", R"("'single' and ` kept")"},
      // Printable Unicode stays as it is, U+FFFD included.
      {"文档/é/\xef\xbf\xbd", "\"文档/é/\xef\xbf\xbd\""},
      // Invalid UTF-8: each bad byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xe6\x96z", R"("a\xe6\x96z")"},       // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80", R"("\x80")"},                   // lone continuation byte
      // Valid but not printable code points.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"soft\xc2\xad" "hyphen", R"("soft\u00adhyphen")"},
      {"\xe2\x80\x8b\xe2\x80\xa8\xe2\x80\xa9", R"("\u200b\u2028\u2029")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Printable beyond the BMP.
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

TEST(FormatDuration, Table) {
  // The rows sit on both sides of each change of unit: 999ns and 1us, 999999999ns and 1s,
  // 59.999999999s and 60s. The last two rows are the limits of the 64-bit count; the negative one
  // has a magnitude larger by one, hence the final 8 in place of 7.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1001ns, "1.001\u00b5s"},
      {1ms, "1ms"},
      {1520us, "1.52ms"},
      {1000001ns, "1.000001ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2003ms, "2.003s"},
      {59s + 999999999ns, "59.999999999s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {-1ns, "-1ns"},
      {-1520us, "-1.52ms"},
      {-(1h + 1s), "-1h0m1s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want) << d.count() << "ns";
}

TEST(ValidUtf8, Table) {
  // Valid and invalid rows meet at the limits of the encoding: U+D7FF and U+E000 enclose the
  // rejected surrogates, U+10FFFF is followed by U+110000, and the shortest three-byte form e0 a0
  // 80 stands against the overlong e0 9f bf.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ascii", true},
      {"文档 é \xf0\x9f\x98\x80", true},
      {"\xed\x9f\xbf", true},        // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true},        // U+E000, just above
      {"\xf4\x8f\xbf\xbf", true},    // U+10FFFF
      {"\xe0\xa0\x80", true},        // U+0800, shortest 3-byte form
      {"\xf0\x90\x80\x80", true},    // U+10000, shortest 4-byte form
      {"\xc0\x80", false},           // overlong NUL
      {"\xc1\xbf", false},           // overlong
      {"\xe0\x9f\xbf", false},       // overlong 3-byte
      {"\xf0\x8f\xbf\xbf", false},   // overlong 4-byte
      {"\xed\xa0\x80", false},       // surrogate
      {"\xed\xbf\xbf", false},       // surrogate
      {"\xf4\x90\x80\x80", false},   // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\x80", false},
      {"\xe6\x96", false},           // truncated
      {"\xe6\x96\x41", false},       // bad continuation
      {"ok\xc3", false},
  };
  // The label goes through quote(), which writes invalid bytes as escapes, so the message stays
  // readable for the rows that are not UTF-8.
  for (const auto& [in, want] : cases) EXPECT_EQ(validUtf8(in), want) << quote(in);
}

}  // namespace
