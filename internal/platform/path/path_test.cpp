/*
 * Checks the path functions against tables of input and expected text. The cleaning table does
 * double duty, as its rows also drive the clean test, and the expected values are fed back in as
 * inputs. Joining and the smaller functions have their own cases, including empty and all-slash
 * paths.
 */
#include "internal/platform/path/path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using dz::path::base;
using dz::path::clean;
using dz::path::dir;
using dz::path::ext;
using dz::path::isAbs;
using dz::path::join;

// Rows are grouped by the rule they exercise. In "abc/def/../../..", two elements are cancelled
// and the third ".." has nothing left to remove, so it stays; the rooted form of the same path
// stops at "/".
TEST(PathClean, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Already clean.
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Trailing and repeated slashes.
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"//", "/"},
      // "." elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"./abc", "abc"},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"/..", "/"},
      {"../a/..", ".."},
      {"a/../../b", "../b"},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/a/b/./c/../../d//", "/a/d"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"..a/b..", "..a/b.."},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(clean(in), want) << "clean(\"" << in << "\")";
    // Cleaning is idempotent.
    EXPECT_EQ(clean(want), want) << "clean(\"" << want << "\")";
    // A row's input counts as clean exactly when it equals its expected output, so no separate
    // column is needed.
    EXPECT_EQ(dz::path::isClean(in), in == want) << "isClean(\"" << in << "\")";
    EXPECT_TRUE(dz::path::isClean(want)) << "isClean(\"" << want << "\")";
  }
}

// Elements are joined before cleaning, so a later ".." can remove an earlier element: "/site" with
// "../etc/passwd" becomes "/site/../etc/passwd" and then "/etc/passwd". A leading slash in a later
// element does not restart the path, as "/site/x" shows.
TEST(PathJoin, Table) {
  EXPECT_EQ(join({}), "");
  EXPECT_EQ(join({""}), "");
  EXPECT_EQ(join({"", ""}), "");
  EXPECT_EQ(join({"a"}), "a");
  EXPECT_EQ(join({"a", "b"}), "a/b");
  EXPECT_EQ(join({"a", ""}), "a");
  EXPECT_EQ(join({"", "b"}), "b");
  EXPECT_EQ(join({"/", "a"}), "/a");
  EXPECT_EQ(join({"/", ""}), "/");
  EXPECT_EQ(join({"a/", "b"}), "a/b");
  EXPECT_EQ(join({"a/", ""}), "a");
  EXPECT_EQ(join({"/site", "sub/index.html"}), "/site/sub/index.html");
  EXPECT_EQ(join({"/site", "../etc/passwd"}), "/etc/passwd");
  EXPECT_EQ(join({"/site", "/x"}), "/site/x");
}

TEST(PathParts, BaseDirExtIsAbs) {
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"", "."}, {".", "."}, {"/.", "."}, {"/", "/"}, {"////", "/"}, {"x/", "x"},
      {"abc", "abc"}, {"abc/def", "def"}, {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"},
  };
  for (const auto& [in, want] : bases) EXPECT_EQ(base(in), want) << "base(\"" << in << "\")";

  // A trailing slash leaves an empty last element, so "x/" has the directory "x", although its
  // base is also "x".
  const std::vector<std::pair<std::string, std::string>> dirs = {
      {"", "."}, {".", "."}, {"/.", "/"}, {"/", "/"}, {"////", "/"}, {"/foo", "/"},
      {"x/", "x"}, {"abc", "."}, {"abc/def", "abc"}, {"abc////def", "abc"},
      {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"a/b/c.x", "a/b"},
  };
  for (const auto& [in, want] : dirs) EXPECT_EQ(dir(in), want) << "dir(\"" << in << "\")";

  // The search for a dot ends at the last slash, so "a.dir/b" has no extension. A leading dot
  // counts like any other, which makes ".hidden" its own extension.
  const std::vector<std::pair<std::string, std::string>> exts = {
      {"page.html", ".html"}, {"app.min.js", ".js"}, {"a.dir/b", ""}, {"a.dir/b.css", ".css"},
      {"a.dir/", ""}, {"", ""}, {"file.", "."}, {".hidden", ".hidden"}, {"guide/intro", ""},
  };
  for (const auto& [in, want] : exts) EXPECT_EQ(ext(in), want) << "ext(\"" << in << "\")";

  EXPECT_TRUE(isAbs("/"));
  EXPECT_TRUE(isAbs("/a/b"));
  EXPECT_FALSE(isAbs(""));
  EXPECT_FALSE(isAbs("a/b"));
  EXPECT_FALSE(isAbs("./a"));
}

}  // namespace
