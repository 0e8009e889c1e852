/*
 * Tests quoteString() in two ways. A table fixes the exact output for chosen inputs, and a random
 * test builds an input and its expected decoded text side by side, then compares that text with
 * what Boost.JSON reads back from the quoted form. encodeUtf8() supplies the valid characters for
 * the random test, so these do not depend on the code under test.
 */
#include "internal/platform/json/json.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using dz::json::quoteString;

TEST(QuoteString, Table) {
  // The row that starts with NUL passes its length, since a plain literal would end there. U+2027
  // and U+202A stand just outside the two escaped separators and must come out unescaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"en", R"("en")"},
      {"zh-Hans-CN", R"("zh-Hans-CN")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<&>", R"("\u003c\u0026\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},
      {"中文 é \U0001F600 \uFFFD", "\"中文 é \U0001F600 \uFFFD\""},
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},              // overlong NUL
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},    // overlong slash
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},            // truncated
      {"\xe2\x82", R"("\ufffd\ufffd")"},              // truncated at the end
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoteString(in), want) << in;
}

// Does not reject surrogates, so callers must not pass them. U+2028 takes the three-byte branch:
// 0xe0|0x2, 0x80|0x00 and 0x80|0x28 give e2 80 a8.
std::string encodeUtf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    s.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
  return s;
}

// Every output must be JSON that a strict parser reads back as the input, with each invalid byte
// turned into U+FFFD, and must never hold a raw "<", ">", "&" or line separator.
TEST(QuoteString, ParsesBackToInput) {
  // A fixed seed makes every run use the same inputs, so a failure can be repeated.
  std::mt19937 rng(7);
  // Every byte of these strings is invalid by itself, and none ends in a lead byte that the next
  // part could complete. That is why the expected text can be built part by part.
  const std::vector<std::string> invalid = {"\x80", "\xbf", "\xc0\x80", "\xc1\xbf", "\xed\xa0\x80", "\xed\xbf\xbf",
                                            "\xf4\x90\x80\x80", "\xf8", "\xfe", "\xe0\x9f\xbf"};
  const std::vector<std::string> truncated = {"\xe2\x82", "\xf0\x9f\x98", "\xc3"};
  const std::string replacement = "\xef\xbf\xbd";
  for (int i = 0; i < 5000; ++i) {
    std::string in, want;
    // Between 0 and 11 parts, so the empty string is tried too.
    for (int parts = static_cast<int>(rng() % 12); parts > 0; --parts) {
      switch (rng() % 6) {
        case 0: {
          const std::string& bad = invalid[rng() % invalid.size()];
          in += bad;
          // One replacement for each byte, not for each sequence: "\xed\xa0\x80" adds three.
          for (std::size_t k = 0; k < bad.size(); ++k) want += replacement;
          break;
        }
        case 1: {
          // Followed by ASCII so that the next part cannot complete the sequence.
          const std::string& bad = truncated[rng() % truncated.size()];
          in += bad + "x";
          for (std::size_t k = 0; k < bad.size(); ++k) want += replacement;
          want += "x";
          break;
        }
        case 2: {
          // Covers all of ASCII, so NUL, control characters, quotes and the HTML characters turn
          // up here.
          std::string c = encodeUtf8(rng() % 0x80);
          in += c;
          want += c;
          break;
        }
        default: {
          char32_t cp;
          do {
            // Gives 0x80 to 0x10ffff. Surrogates are drawn again, because their encoded bytes are
            // invalid UTF-8 and would not read back unchanged.
            cp = 0x80 + rng() % (0x110000 - 0x80);
          } while (cp >= 0xd800 && cp <= 0xdfff);
          std::string c = encodeUtf8(cp);
          in += c;
          want += c;
        }
      }
    }
    std::string out = quoteString(in);
    // Checked on the raw output, since the parser would accept these characters unescaped and the
    // comparison below would still pass.
    ASSERT_EQ(out.find_first_of("<>&"), std::string::npos) << out;
    ASSERT_EQ(out.find("\u2028"), std::string::npos) << out;
    ASSERT_EQ(out.find("\u2029"), std::string::npos) << out;
    boost::system::error_code ec;
    auto v = boost::json::parse(out, ec);
    ASSERT_FALSE(ec) << out << ": " << ec.message();
    ASSERT_TRUE(v.is_string()) << out;
    ASSERT_EQ(std::string(v.as_string()), want) << out;
  }
}

}  // namespace
