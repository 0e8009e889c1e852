#include "internal/platform/http/http.hpp"

#include "tests/support/recorder.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace dz::http {
namespace {

// Switches the process locale for the test's length; skips when the system lacks it (scripts/setup.sh
// generates the ones used here).
class ProcessLocale {
 public:
  explicit ProcessLocale(const char* name) : old_(std::setlocale(LC_ALL, nullptr)) {
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ProcessLocale() { std::setlocale(LC_ALL, old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

constexpr const char* kLocales[] = {"C", "tr_TR.UTF-8", "de_DE.UTF-8", "zh_CN.UTF-8"};

TEST(HttpDate, ParsesTheThreeFormsAndRejectsTheRest) {
  constexpr std::int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"sun, 06 nov 1994 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"Sun Nov 16 08:49:37 1994", k1994 + 10 * 86400},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wednesday, 01-Jan-31 00:00:00 GMT", 1924992000},  // two-digit years below 69 are 20xx
      {"Tue, 29 Feb 2028 23:59:60 GMT", 1835481600},      // a leap second reads as the next one
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", k1994},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Son, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const char* name : kLocales) {
    ProcessLocale locale(name);
    if (!locale.ok()) GTEST_SKIP() << name << " is not installed";
    for (const auto& [in, want] : cases) EXPECT_EQ(parseHttpDate(in), want) << name << ": " << in;
  }
}

TEST(HttpDate, FormatsImfFixdateThatParsesBack) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const char* name : kLocales) {
    ProcessLocale locale(name);
    if (!locale.ok()) GTEST_SKIP() << name << " is not installed";
    for (const auto& [t, want] : cases) {
      EXPECT_EQ(formatHttpDate(t), want) << name;
      EXPECT_EQ(parseHttpDate(want), t) << name;
    }
    for (std::int64_t t = 0; t < 4'000'000'000; t += 86400 * 97 + 3671) ASSERT_EQ(parseHttpDate(formatHttpDate(t)), t);
  }
}

TEST(Headers, NamesCompareInAsciiCaseOnlyWhateverTheLocale) {
  for (const char* name : kLocales) {
    ProcessLocale locale(name);
    if (!locale.ok()) GTEST_SKIP() << name << " is not installed";
    Headers h;
    h.add("IF-NONE-MATCH", "\"a\"");
    h.add("x-Two", "1");
    h.add("X-TWO", "2");
    EXPECT_EQ(h.value("if-none-match"), "\"a\"") << name;
    EXPECT_TRUE(equalsIgnoreCase("If-Range", "iF-rANGE")) << name;
    EXPECT_FALSE(equalsIgnoreCase("\xc4\xb1", "I")) << name;  // Turkish dotless i is no ASCII letter
    h.set("x-two", "3");
    EXPECT_EQ(fieldValues(h, "X-Two"), (std::vector<std::string_view>{"3"})) << name;
    std::vector<std::string> names;
    for (const auto& [n, v] : h.fields()) names.emplace_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"IF-NONE-MATCH", "x-Two"})) << name;
    h.del("If-None-Match");
    h.add(std::string(300, 'n'), std::string(70'000, 'v'));  // lengths of more than one byte
    EXPECT_EQ(h.value(std::string(300, 'N')).size(), 70'000u);
    EXPECT_EQ(h.value("x-two"), "3");
  }
}

// set and del edit the packed fields in place: order, spelling and the other fields survive values
// whose length prefix grows or shrinks, values taken from the fields themselves, and the storage
// is not given up (a reply that edits its header costs no allocation).
TEST(Headers, SetAndDelEditInPlace) {
  auto dump = [](const Headers& h) {
    std::string out;
    for (const auto& [n, v] : h.fields()) out.append(n).append("=").append(v.size() > 20 ? "<" + std::to_string(v.size()) + ">" : std::string(v)).append(";");
    return out;
  };
  Headers h;
  h.reserve(1024);
  h.add("A", "1");
  h.add("Type", "text/html");
  h.add("b", "2");
  h.add("TYPE", "x");
  h.add("C", "3");
  const std::size_t cap = h.capacity();
  h.set("type", std::string(200, 't'));  // a two-byte length replaces a one-byte one
  EXPECT_EQ(dump(h), "A=1;Type=<200>;b=2;C=3;");
  h.set("Type", "s");
  EXPECT_EQ(dump(h), "A=1;Type=s;b=2;C=3;");
  h.set("C", h.value("A"));  // a view into the fields
  h.set((*h.fields().begin()).first, "9");
  EXPECT_EQ(dump(h), "A=9;Type=s;b=2;C=1;");
  h.add("b", "4");
  h.del("B");
  h.del("absent");
  EXPECT_EQ(dump(h), "A=9;Type=s;C=1;");
  h.del("A");
  h.del("C");
  h.set("D", "4");
  EXPECT_EQ(dump(h), "Type=s;D=4;");
  EXPECT_EQ(h.capacity(), cap);
}

}  // namespace
}  // namespace dz::http
