/*
 * Checks splitTarget with two tables, one of targets it must split and one it must refuse.
 */
#include "internal/platform/http/request_target.hpp"

#include <gtest/gtest.h>

namespace dz::http::detail {
namespace {

TEST(RequestTarget, SplitsTheThreeForms) {
  struct Case {
    std::string_view method, target, path, query, authority;
  };
  const Case cases[] = {
      {"GET", "/", "/", "", ""},
      {"GET", "/a/b?x=1&y=%20?z", "/a/b", "x=1&y=%20?z", ""},
      {"GET", "/a?", "/a", "", ""},
      {"GET", "http://example.com:8080/p?q=1", "/p", "q=1", "example.com:8080"},
      {"GET", "http://example.com", "/", "", "example.com"},
      {"GET", "https://h?q", "/", "q", "h"},
      {"OPTIONS", "*", "*", "", ""},
  };
  for (const auto& c : cases) {
    TargetParts p;
    // An assertion, not an expectation, because the parts are not worth comparing once the split
    // has failed.
    ASSERT_TRUE(splitTarget(c.method, c.target, p)) << c.target;
    EXPECT_EQ(p.rawPath, c.path) << c.target;
    EXPECT_EQ(p.rawQuery, c.query) << c.target;
    EXPECT_EQ(p.authority, c.authority) << c.target;
    // The table has no column for this flag: in its rows, an authority is present exactly when the
    // target is absolute.
    EXPECT_EQ(p.absolute, !c.authority.empty()) << c.target;
  }
}

TEST(RequestTarget, RejectsOtherFormsAndControlBytes) {
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"GET", ""},         {"GET", "*"},          {"GET", "a/b"},         {"CONNECT", "host:443"},
      {"GET", "http://"},  {"GET", "http:///p"},  {"GET", "/a\tb"},       {"GET", std::string_view("/a\0b", 4)},
      {"GET", "/a\x7f"},   {"GET", "1http://h/"}, {"GET", "http://u@h/"},
  };
  for (const auto& [method, target] : bad) {
    TargetParts p;
    EXPECT_FALSE(splitTarget(method, target, p)) << target;
  }
}

}  // namespace
}  // namespace dz::http::detail
