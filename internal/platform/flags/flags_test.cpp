#include "internal/platform/flags/flags.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace dz::flags {
namespace {

// The program's own flag set.
struct ProgramFlags {
  FlagSet set{"./dazuvurar"};
  std::string* dir = set.stringFlag("dir", "build-docs-offline", "path to the offline docs build directory");
  std::string* host = set.stringFlag("host", "127.0.0.1", "host interface to bind");
  std::int64_t* port = set.intFlag("port", 46173, "TCP port to listen on");
  bool* open = set.boolFlag("open", true, "automatically open the system browser");
  std::string* index = set.stringFlag("index", "index.html", "entry file to use when falling back");
  bool* version = set.boolFlag("version", false, "print version and exit");
};

struct Values {
  std::string dir = "build-docs-offline";
  std::string host = "127.0.0.1";
  std::int64_t port = 46173;
  bool open = true;
  std::string index = "index.html";
  bool version = false;
};

TEST(FlagSetParse, Table) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string message;
    Values want;                    // checked when the outcome is ok
    std::vector<std::string> rest;  // checked when the outcome is ok
  };
  const auto with = [](auto change) {
    Values v;
    change(v);
    return v;
  };
  const std::vector<Case> cases = {
      {{}, Outcome::ok, "", {}, {}},
      {{"-open=false"}, Outcome::ok, "", with([](Values& v) { v.open = false; }), {}},
      {{"-open=0", "-version"}, Outcome::ok, "", with([](Values& v) { v.open = false; v.version = true; }), {}},
      {{"-open=F", "-open=True"}, Outcome::ok, "", {}, {}},
      // A boolean takes no separate value: "false" ends the flags, and what follows is ignored.
      {{"-open", "false", "-port", "1"}, Outcome::ok, "", {}, {"false", "-port", "1"}},
      {{"--port=8080"}, Outcome::ok, "", with([](Values& v) { v.port = 8080; }), {}},
      {{"--port", "8080", "--dir=site"}, Outcome::ok, "",
       with([](Values& v) { v.port = 8080; v.dir = "site"; }), {}},
      {{"-port", "0x1F"}, Outcome::ok, "", with([](Values& v) { v.port = 31; }), {}},
      {{"-port", "010"}, Outcome::ok, "", with([](Values& v) { v.port = 8; }), {}},
      {{"-port", "0b101"}, Outcome::ok, "", with([](Values& v) { v.port = 5; }), {}},
      {{"-port", "1_000"}, Outcome::ok, "", with([](Values& v) { v.port = 1000; }), {}},
      {{"-port=-1"}, Outcome::ok, "", with([](Values& v) { v.port = -1; }), {}},
      {{"-port", "70000"}, Outcome::ok, "", with([](Values& v) { v.port = 70000; }), {}},
      // The last value wins; a string value may itself look like a flag or be empty.
      {{"-port", "1", "-port", "2", "-host", "-dir", "-index="}, Outcome::ok, "",
       with([](Values& v) { v.port = 2; v.host = "-dir"; v.index = ""; }), {}},
      {{"-host=a=b", "-dir", "x y"}, Outcome::ok, "", with([](Values& v) { v.host = "a=b"; v.dir = "x y"; }), {}},
      // Parsing ends at "--" (consumed), at "-" and at the first plain argument (kept).
      {{"--", "-port", "1"}, Outcome::ok, "", {}, {"-port", "1"}},
      {{"-version", "-", "-port", "1"}, Outcome::ok, "", with([](Values& v) { v.version = true; }), {"-", "-port", "1"}},
      {{"site", "-port", "1"}, Outcome::ok, "", {}, {"site", "-port", "1"}},
      {{"-port", "1__0"}, Outcome::error, "invalid value \"1__0\" for flag -port: parse error", {}, {}},
      {{"-port", "99999999999999999999"}, Outcome::error,
       "invalid value \"99999999999999999999\" for flag -port: value out of range", {}, {}},
      {{"-port", "abc"}, Outcome::error, "invalid value \"abc\" for flag -port: parse error", {}, {}},
      {{"-port="}, Outcome::error, "invalid value \"\" for flag -port: parse error", {}, {}},
      {{"-port", "8\n0"}, Outcome::error, "invalid value \"8\\n0\" for flag -port: parse error", {}, {}},
      {{"-open=yes"}, Outcome::error, "invalid boolean value \"yes\" for -open: parse error", {}, {}},
      {{"-open="}, Outcome::error, "invalid boolean value \"\" for -open: parse error", {}, {}},
      {{"-dir"}, Outcome::error, "flag needs an argument: -dir", {}, {}},
      {{"--port"}, Outcome::error, "flag needs an argument: -port", {}, {}},
      {{"-x"}, Outcome::error, "flag provided but not defined: -x", {}, {}},
      {{"--nope=1"}, Outcome::error, "flag provided but not defined: -nope", {}, {}},
      {{"---dir"}, Outcome::error, "bad flag syntax: ---dir", {}, {}},
      {{"-=x"}, Outcome::error, "bad flag syntax: -=x", {}, {}},
      {{"--=x"}, Outcome::error, "bad flag syntax: --=x", {}, {}},
      {{"-h"}, Outcome::help, "", {}, {}},
      {{"-help"}, Outcome::help, "", {}, {}},
      {{"--help", "-x"}, Outcome::help, "", {}, {}},
      {{"-port", "1", "-h"}, Outcome::help, "", {}, {}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    ProgramFlags f;
    const ParseResult r = f.set.parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << label;
    EXPECT_EQ(r.message, c.message) << label;
    if (c.outcome != Outcome::ok) continue;
    EXPECT_EQ(*f.dir, c.want.dir) << label;
    EXPECT_EQ(*f.host, c.want.host) << label;
    EXPECT_EQ(*f.port, c.want.port) << label;
    EXPECT_EQ(*f.open, c.want.open) << label;
    EXPECT_EQ(*f.index, c.want.index) << label;
    EXPECT_EQ(*f.version, c.want.version) << label;
    EXPECT_EQ(f.set.args(), c.rest) << label;
  }
}

// Flags between and after the plain arguments; only "--" ends the flags.
TEST(FlagSetParse, InterspersedCollectsPlainArgumentsInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::int64_t port;
    std::string dir;
    bool open;
    std::vector<std::string> rest;
  };
  const std::string dir = "build-docs-offline";
  const Case cases[] = {
      {{"a", "b"}, 46173, dir, true, {"a", "b"}},
      {{"a", "b", "-port", "1"}, 1, dir, true, {"a", "b"}},
      {{"a", "-port=2", "b", "-open=false"}, 2, dir, false, {"a", "b"}},
      {{"-", "-port", "3", "false"}, 3, dir, true, {"-", "false"}},
      {{"a", "--", "-port", "4", "b"}, 46173, dir, true, {"a", "-port", "4", "b"}},
      {{"-dir", "--", "a", "-port", "5"}, 5, "--", true, {"a"}},  // "--" as a value ends nothing
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    ProgramFlags f;
    const ParseResult r = f.set.parseInterspersed(c.args);
    ASSERT_EQ(r.outcome, Outcome::ok) << label << " " << r.message;
    EXPECT_EQ(*f.port, c.port) << label;
    EXPECT_EQ(*f.dir, c.dir) << label;
    EXPECT_EQ(*f.open, c.open) << label;
    EXPECT_EQ(f.set.args(), c.rest) << label;
  }
  ProgramFlags f;
  const ParseResult r = f.set.parseInterspersed({"a", "-x", "b"});
  EXPECT_EQ(r.outcome, Outcome::error);
  EXPECT_EQ(r.message, "flag provided but not defined: -x");
}

TEST(FlagSetParse, WasSetTracksGivenFlagsOnly) {
  ProgramFlags f;
  // Giving the default value still counts as set.
  ASSERT_EQ(f.set.parse({"-dir", "build-docs-offline", "-open=true"}).outcome, Outcome::ok);
  EXPECT_TRUE(f.set.wasSet("dir"));
  EXPECT_TRUE(f.set.wasSet("open"));
  EXPECT_FALSE(f.set.wasSet("port"));
  EXPECT_FALSE(f.set.wasSet("nope"));
}

TEST(FlagSetUsage, ProgramListing) {
  ProgramFlags f;
  EXPECT_EQ(f.set.usage(),
            "Usage of ./dazuvurar:\n"
            "  -dir string\n    \tpath to the offline docs build directory (default \"build-docs-offline\")\n"
            "  -host string\n    \thost interface to bind (default \"127.0.0.1\")\n"
            "  -index string\n    \tentry file to use when falling back (default \"index.html\")\n"
            "  -open\n    \tautomatically open the system browser (default true)\n"
            "  -port int\n    \tTCP port to listen on (default 46173)\n"
            "  -version\n    \tprint version and exit\n");
}

TEST(FlagSetUsage, DefaultsShownOnlyWhenNotZero) {
  FlagSet s("/opt/bin/x");
  s.stringFlag("empty", "", "no default");
  s.stringFlag("quoted", "say \"hi\"\n", "quoted default");
  s.intFlag("zero", 0, "no default");
  s.intFlag("neg", -5, "negative");
  s.boolFlag("off", false, "no default");
  EXPECT_EQ(s.usage(),
            "Usage of /opt/bin/x:\n"
            "  -empty string\n    \tno default\n"
            "  -neg int\n    \tnegative (default -5)\n"
            "  -off\n    \tno default\n"
            "  -quoted string\n    \tquoted default (default \"say \\\"hi\\\"\\n\")\n"
            "  -zero int\n    \tno default\n");
}

TEST(ParseInt, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::int64_t value;
    std::string error;
  };
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  const std::vector<Case> cases = {
      {"0", true, 0, ""},
      {"-0", true, 0, ""},
      {"+42", true, 42, ""},
      {"-42", true, -42, ""},
      {"0x1F", true, 31, ""},
      {"0X1f", true, 31, ""},
      {"0x_1F", true, 31, ""},
      {"0o17", true, 15, ""},
      {"0O17", true, 15, ""},
      {"017", true, 15, ""},
      {"0_17", true, 15, ""},
      {"0b101", true, 5, ""},
      {"0B1_0_1", true, 5, ""},
      {"1_000_000", true, 1000000, ""},
      {"-0x10", true, -16, ""},
      {"9223372036854775807", true, max, ""},
      {"-9223372036854775808", true, min, ""},
      {"0x7fffffffffffffff", true, max, ""},
      {"9223372036854775808", false, 0, "value out of range"},
      {"-9223372036854775809", false, 0, "value out of range"},
      {"18446744073709551616", false, 0, "value out of range"},
      {"0xffffffffffffffffff", false, 0, "value out of range"},
      {"9_223_372_036_854_775_808", false, 0, "value out of range"},
      {"", false, 0, "parse error"},
      {"-", false, 0, "parse error"},
      {"+-1", false, 0, "parse error"},
      {" 1", false, 0, "parse error"},
      {"1 ", false, 0, "parse error"},
      {"08", false, 0, "parse error"},
      {"0x", false, 0, "parse error"},
      {"0b", false, 0, "parse error"},
      {"0b102", false, 0, "parse error"},
      {"0xg", false, 0, "parse error"},
      {"12a", false, 0, "parse error"},
      {"1__0", false, 0, "parse error"},
      {"_1", false, 0, "parse error"},
      {"1_", false, 0, "parse error"},
      {"-_1", false, 0, "parse error"},
      {"0x__1", false, 0, "parse error"},
      {"0x1_", false, 0, "parse error"},
      {"1e3", false, 0, "parse error"},
      {"1.0", false, 0, "parse error"},
      {"9223372036854775808x", false, 0, "parse error"},  // syntax comes before range
  };
  for (const auto& c : cases) {
    const IntParse r = parseInt(c.in);
    EXPECT_EQ(r.ok, c.ok) << "[" << c.in << "]";
    EXPECT_EQ(r.error, c.error) << "[" << c.in << "]";
    if (c.ok) {
      EXPECT_EQ(r.value, c.value) << "[" << c.in << "]";
    }
  }
}

TEST(ParseBool, AcceptedSpellings) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    EXPECT_TRUE(parseBool(t).ok && parseBool(t).value) << t;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_TRUE(parseBool(f).ok && !parseBool(f).value) << f;
  }
  for (const char* bad : {"", "yes", "no", "tRUE", "truE", "2", " true", "on"}) {
    EXPECT_FALSE(parseBool(bad).ok) << bad;
  }
}

}  // namespace
}  // namespace dz::flags
