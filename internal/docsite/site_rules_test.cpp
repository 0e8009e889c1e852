/*
 * Checks the URL rules from three sides: the order and content of the candidate names, the
 * Cache-Control choice, and the outcome of resolving a path. Most tests are tables of inputs and
 * expected results, and failures print the input. Candidate lists are collected in two ways, with
 * and without reports that a name is absent, because those reports change what next() gives
 * afterwards.
 */
#include "internal/docsite/site_rules.hpp"

#include "tests/support/recorder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace docsite {
namespace {

using V = std::vector<std::string>;

// Drains next() without calling absent(), so the full list comes out. Each view is copied into a
// string at once, since the next call reuses the buffer, and the byte after it is checked to be
// the NUL that system calls rely on.
V candidates(std::string_view name) {
  V out;
  Candidates c{name};
  while (auto next = c.next()) {
    EXPECT_EQ(next->data()[next->size()], '\0') << *next;
    out.emplace_back(*next);
  }
  return out;
}

TEST(Candidates, DirectNamesThenMarkers) {
  struct Case {
    const char* name;
    V want;
  } cases[] = {
      {"guide", {"guide", "guide.html", "guide/index.html"}},
      {"en/guide/assets/app.js",
       {"en/guide/assets/app.js", "en/guide/assets/app.js.html", "en/guide/assets/app.js/index.html", "assets/app.js"}},
      {"zh/search-index.json",
       {"zh/search-index.json", "zh/search-index.json.html", "zh/search-index.json/index.html", "search-index.json"}},
      // A marker at the very start adds nothing, even when it occurs again further on.
      {"assets/missing.js", {"assets/missing.js", "assets/missing.js.html", "assets/missing.js/index.html"}},
      {"assets/x/assets/y.js", {"assets/x/assets/y.js", "assets/x/assets/y.js.html", "assets/x/assets/y.js/index.html"}},
      // Markers match bytes, not path elements.
      {"docs/myimg/a.png", {"docs/myimg/a.png", "docs/myimg/a.png.html", "docs/myimg/a.png/index.html", "img/a.png"}},
      // Several markers, in marker order; "search/" inside "search-index.json" does not match.
      {"a/img/search/api/pdf/x",
       {"a/img/search/api/pdf/x", "a/img/search/api/pdf/x.html", "a/img/search/api/pdf/x/index.html",
        "img/search/api/pdf/x", "search/api/pdf/x", "api/pdf/x", "pdf/x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(candidates(c.name), c.want) << c.name;
}

// find() gives the first occurrence of a marker: here "assets/" at offset 1, and the rest from
// there is "assets/assets/". The second occurrence at offset 8 is not looked at.
TEST(Candidates, DuplicatesAreDropped) {
  // "xassets/" yields "assets/" as its own rest only once.
  EXPECT_EQ(candidates("xassets/assets/"),
            (V{"xassets/assets/", "xassets/assets/.html", "xassets/assets//index.html", "assets/assets/"}));
}

TEST(Candidates, LongNamesAsShortOnes) {
  // Lengths around the point where the buffer leaves the stack.
  for (std::size_t n : {200u, 227u, 228u, 229u, 240u, 5000u}) {
    // The tail adds 10 bytes: n = 200 makes a name of 210 that needs 222 and stays in local_,
    // while n = 227 makes 237, needs 249 and goes to heap_.
    const std::string dir(n, 'd');
    const std::string name = dir + "/img/a.png";
    EXPECT_EQ(candidates(name), (V{name, name + ".html", name + "/index.html", "img/a.png"})) << n;
  }
}

TEST(Candidates, AnAbsentNameLeavesOutWhatWouldLieInsideIt) {
  // What is tried when every name given is absent, with ENOENT or ENOTDIR for the request name.
  auto tried = [](std::string_view name, bool parentMissing) {
    V out;
    Candidates c{name};
    while (auto next = c.next()) {
      out.emplace_back(*next);
      // Called after every name, but it acts only right after the request name; the later calls
      // must leave the sequence alone.
      c.absent(parentMissing);
    }
    return out;
  };
  EXPECT_EQ(tried("guide", false), (V{"guide", "guide.html"}));
  EXPECT_EQ(tried("zh/guide/assets/app.css", false),
            (V{"zh/guide/assets/app.css", "zh/guide/assets/app.css.html", "assets/app.css"}));
  // With the parent missing the ".html" name is skipped as well, and since no marker occurs in
  // this name nothing else is left.
  EXPECT_EQ(tried("file.txt/below", true), (V{"file.txt/below"}));
  EXPECT_EQ(tried("a.txt/img/b.png", true), (V{"a.txt/img/b.png", "img/b.png"}));
}

TEST(Candidates, ANameWithANulHasNone) {
  using namespace std::string_view_literals;
  // The sv literals keep the length past the NUL; a plain C string would be cut there and the test
  // would see an ordinary name.
  for (std::string_view name : {"img/logo.png\0.html"sv, "\0"sv, "guide\0"sv, "docs/img/a.png\0"sv}) {
    EXPECT_EQ(candidates(name), V{}) << name.size();
  }
}

TEST(CachePolicy, HtmlOrEtagRevalidatesEverythingElseIsImmutable) {
  struct Case {
    const char* name;
    bool etag;
    std::string_view want;
  } cases[] = {
      {"index.html", false, cacheNoCache},
      {"guide/INTRO.HTML", false, cacheNoCache},
      {"page.htm", false, cacheImmutable},
      {"assets/app.js", false, cacheImmutable},
      {"assets/app.js", true, cacheNoCache},
      {"img/logo.png", true, cacheNoCache},
      {"v1.2/readme", false, cacheImmutable},
      {"html", false, cacheImmutable},
  };
  for (const auto& c : cases) {
    dz::http::Headers h;
    // An earlier value must be replaced, not joined by a second field; the count of 1 below checks
    // that.
    h.set("Cache-Control", "stale");
    if (c.etag) h.set("ETag", "\"docs-1\"");
    applyCachePolicy(c.name, h);
    EXPECT_EQ(h.value("Cache-Control"), c.want) << c.name;
    EXPECT_EQ(dz::http::fieldValues(h, "Cache-Control").size(), 1u);
  }
}

TEST(Resolve, CleansAndRejectsDoubleDots) {
  struct Case {
    const char* path;
    Resolution::Kind kind;
    const char* name;
  } cases[] = {
      {"/", Resolution::entry, ""},
      {"", Resolution::entry, ""},
      {"//", Resolution::entry, ""},
      {"/guide/intro", Resolution::name, "guide/intro"},  // clean already: not copied
      {"/zh/guide/assets/app.css", Resolution::name, "zh/guide/assets/app.css"},
      {"/.", Resolution::entry, ""},
      {"/guide/", Resolution::name, "guide"},
      {"/a//b/./c", Resolution::name, "a/b/c"},
      {"/a/../b", Resolution::name, "b"},
      {"/../..", Resolution::entry, ""},
      {"/a..b.js", Resolution::invalid, ""},
      {"/x/...", Resolution::invalid, ""},
  };
  for (const auto& c : cases) {
    Resolution r = resolve(c.path);
    EXPECT_EQ(r.kind, c.kind) << c.path;
    // For the other kinds the name has no meaning, so only the kind is compared.
    if (c.kind == Resolution::name) {
      EXPECT_EQ(r.text(), c.name) << c.path;
    }
  }
}

}  // namespace
}  // namespace docsite
