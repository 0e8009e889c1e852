/*
 * Checks address splitting, joining, parsing and the loopback tests, mostly through tables of
 * input and expected result. The parser is also run against the C library's inet_pton on a large
 * set of generated strings, where both acceptance and the resulting bytes must agree. The tables
 * pin down named edge cases, while the generated strings look for disagreements nobody listed. The
 * loopback request tests hold one argument at a good value and vary the other, so a failure points
 * at one side.
 */
#include "internal/platform/netaddr/netaddr.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using dz::netaddr::HostPort;
using dz::netaddr::isLoopbackIp;
using dz::netaddr::isLoopbackRequest;
using dz::netaddr::joinHostPort;
using dz::netaddr::parseIp;
using dz::netaddr::splitHostPort;

// Covers both overloads: the one with a reason must give the exact text, and the optional one must
// hold a value just when that reason is empty.
TEST(SplitHostPort, Table) {
  struct Case {
    std::string_view in, host, port, error;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"localhost:46173", "localhost", "46173", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%lo]:80", "fe80::1%lo", "80", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"[]:80", "", "80", ""},
      {"localhost", "", "", "missing port in address"},
      {"70000", "", "", "missing port in address"},
      {"", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1]x:80", "", "", "missing port in address"},
      {"[[::1]]:46173", "", "", "missing port in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"a:b:80", "", "", "too many colons in address"},
      {"[::1]::80", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"[[::1]:80", "", "", "unexpected '[' in address"},
      {"x[::1]:80", "", "", "too many colons in address"},
      {"[::1]:80]", "", "", "unexpected ']' in address"},
      {"a]:80", "", "", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    // A fresh HostPort for each case means the empty host and port expected in the error rows also
    // prove that a failed split leaves the output untouched.
    HostPort hp;
    EXPECT_EQ(splitHostPort(c.in, hp), c.error) << c.in;
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
    EXPECT_EQ(splitHostPort(c.in).has_value(), c.error.empty()) << c.in;
  }
}

// Joins each host with port 80, then splits the result again. The host must come back unchanged,
// so the brackets added around "::1" have to be removed by the split.
TEST(JoinHostPort, BracketsOnlyAHostWithAColon) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"127.0.0.1", "127.0.0.1:80"}, {"localhost", "localhost:80"}, {"", ":80"},
      {"::1", "[::1]:80"},           {"fe80::1%lo", "[fe80::1%lo]:80"},
  };
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(joinHostPort(host, "80"), want);
    auto back = splitHostPort(want);
    ASSERT_TRUE(back) << want;
    EXPECT_EQ(back->host, host);
  }
}

// Checks acceptance only; the bytes are compared in the inet_pton test. The rows sit on the limits
// of the grammar: "1:2:3:4:5:6:7::" passes because one group is left for the gap, while eight
// groups followed by "::" leave none.
TEST(ParseIp, Table) {
  // The inputs are std::string so that one row can carry a NUL as its tenth character, which a
  // plain C string would cut off.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"256.0.0.1", false},
      {"127.1", false},
      {"127.0.1", false},
      {"0177.0.0.1", false},
      {"01.2.3.4", false},
      {"0x7f.0.0.1", false},
      {"127.0.0.1.", false},
      {".127.0.0.1", false},
      {"127..0.1", false},
      {"1234.0.0.1", false},
      {" 127.0.0.1", false},
      {"127.0.0.1 ", false},
      {std::string("127.0.0.1\0", 10), false},
      {"", false},
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7::", true},
      {"::2:3:4:5:6:7:8", true},
      {"::ffff:127.0.0.1", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"FE80::ABCD", true},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7", false},
      {"1:2:3:4:5:6:7:8::", false},
      {"1:2:3:4:5:6::1.2.3.4", false},
      {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"::ffff:127.1", false},
      {"::ffff:0127.0.0.1", false},
      {"1.2.3.4::", false},
      {":::", false},
      {":1::", false},
      {"1::2::3", false},
      {"1:", false},
      {":1", false},
      {"12345::", false},
      {"fe80::1%lo", false},
      {"fe80::1%eth0", false},
      {"[::1]", false},
      {"g::", false},
  };
  for (const auto& [in, ok] : cases) EXPECT_EQ(parseIp(in).has_value(), ok) << in;
}

// The parser must agree with the C library on both address families, byte for byte.
std::optional<std::array<std::uint8_t, 16>> libcParse(const std::string& s) {
  if (s.find('\0') != std::string::npos) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    // in_addr is in network byte order, so a plain copy puts the four parts in written order after
    // the 0xff pair, matching the parser's layout.
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

TEST(ParseIp, AgreesWithInetPton) {
  // A fixed seed makes every run produce the same strings, so a failure can be repeated.
  std::mt19937 rng(20261118);
  // The repeated separators raise their share to 5 of 22 characters, which makes strings with
  // several groups or parts more likely.
  const std::string alphabet = "0123456789abcdefF:.:.:";
  const std::vector<std::string> seeds = {"::ffff:127.0.0.1", "1:2:3:4:5:6:7:8", "127.0.0.1", "fe80::1", "::1.2.3.4"};
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string s;
    if (i % 2 == 0) {
      // Mutations of valid forms reach deep into the grammar.
      s = seeds[rng() % seeds.size()];
      for (int m = 0, edits = 1 + static_cast<int>(rng() % 3); m < edits; ++m) {
        // The position may equal the length, which lets an insertion append. Erase and replace
        // have no character there, so they skip that edit.
        std::size_t at = rng() % (s.size() + 1);
        switch (rng() % 3) {
          case 0: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
          case 1: if (at < s.size()) s.erase(at, 1); break;
          default: if (at < s.size()) s[at] = alphabet[rng() % alphabet.size()]; break;
        }
      }
    } else {
      // Lengths run from 0 to 19, so the empty string is tried too.
      for (std::size_t len = rng() % 20; len > 0; --len) s.push_back(alphabet[rng() % alphabet.size()]);
    }
    auto want = libcParse(s);
    auto got = parseIp(s);
    // This must come before the bytes are compared: once both sides agree on acceptance, a value
    // in got means that want can be dereferenced.
    ASSERT_EQ(got.has_value(), want.has_value()) << "\"" << s << "\"";
    if (got) {
      ASSERT_EQ(got->bytes, *want) << "\"" << s << "\"";
      ++accepted;
    }
  }
  // Enough inputs must be valid for the comparison of bytes to mean something.
  EXPECT_GT(accepted, 10000);
}

TEST(IsLoopbackIp, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},        {"127.255.255.254", true}, {"127.0.0.0", true},
      {"::1", true},              {"::ffff:127.0.0.1", true}, {"::ffff:7f00:1", true},
      {"0:0:0:0:0:0:0:1", true},  {"128.0.0.1", false},      {"126.255.255.255", false},
      {"10.0.0.1", false},        {"::", false},             {"::2", false},
      {"::127.0.0.1", false},     {"::ffff:10.0.0.1", false}, {"1::1", false},
      {"localhost", false},       {"127.1", false},          {"", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(isLoopbackIp(in), want) << in;
}

// The peer is always loopback here, so the result depends on the Host value alone. An empty port
// passes, but a missing colon fails, and "localhost" must match in case and without a trailing
// dot.
TEST(IsLoopbackRequest, HostHeaderTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:80", true},
      {"localhost:80", true},
      {"[::1]:80", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"127.0.0.1:", true},
      {"127.1:80", false},
      {"0177.0.0.1:80", false},
      {"0x7f.0.0.1:80", false},
      {"127.0.0.1.:80", false},
      {"localhost.:80", false},
      {"LOCALHOST:80", false},
      {"Localhost:80", false},
      {"localhost", false},
      {"127.0.0.1", false},
      {"[::1]", false},
      {"::1:80", false},
      {"10.0.0.1:80", false},
      {"example.com:80", false},
      {"[fe80::1%lo]:80", false},
      {" 127.0.0.1:80", false},
      {"127.0.0.1 :80", false},
      {"", false},
  };
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(isLoopbackRequest("127.0.0.1:5000", host), want) << "Host \"" << host << "\"";
  }
}

// The Host value is always good here, so each false comes from the peer: a different address, or
// text without a port that cannot be split.
TEST(IsLoopbackRequest, PeerMustBeLoopback) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:5000", true}, {"[::1]:5000", true}, {"127.3.4.5:1", true},
      {"10.0.0.5:1234", false}, {"[fe80::1]:5000", false}, {"127.0.0.1", false}, {"", false},
  };
  for (const auto& [peer, want] : cases) {
    EXPECT_EQ(isLoopbackRequest(peer, "localhost:80"), want) << "peer \"" << peer << "\"";
  }
}

}  // namespace
