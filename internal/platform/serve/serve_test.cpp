/*
 * Checks the content server from two sides: by direct calls that record the reply in memory, and
 * once over loopback sockets with a real event loop. Most tests build a request, pass it with
 * preset response fields to serveContent over ten bytes of data, and compare status, header and
 * body with a table of cases. Multipart bodies go through a strict parser that the direct and the
 * socket tests share. The path and file-error replies and the content sources are called on their
 * own.
 */
#include "internal/platform/serve/serve.hpp"

#include "tests/support/live_server.hpp"
#include "tests/support/recorder.hpp"
#include "internal/platform/mime/mime.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dz::serve {
namespace {

using http::Recorder;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The whole second that the reply dates show. HTTP dates carry no fractions, so the cases probe
// the boundary with this value and the seconds on either side of it.
constexpr std::int64_t kModSeconds = 1'700'000'000;
// Half a second past kModSeconds: comparisons must use whole seconds.
const fs::Time kMod = fs::Time(std::chrono::seconds(kModSeconds)) + std::chrono::milliseconds(500);
// Each byte is the digit of its own offset, so a body shows where it was taken from: "56789" can
// only be offsets 5 to 9.
const std::string kData = "0123456789";
const mime::TypeTable kTypes;  // the built-in entries

std::string date(std::int64_t s) { return http::formatHttpDate(s); }

// The path is a fixed filler: serveContent never reads it and takes the content type from its
// `name` argument instead.
http::Request request(std::string method, const Fields& headers = {}) {
  http::Request r;
  r.method = std::move(method);
  r.path = r.target = "/f";
  for (const auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// One serveContent call over kData; `preset` are response headers set before it, as outer layers do.
Recorder serve(const http::Request& r, const Fields& preset = {}, std::string_view name = "f.txt",
               fs::Time mod = kMod, std::string_view data = kData) {
  // MemoryContent keeps only a view of `data`, so the caller's bytes must outlive the call; a
  // temporary string in the caller's expression does.
  Recorder w;
  // Set before the call because serveContent reads ETag, Content-Type and Content-Encoding from
  // the response as it finds them.
  for (const auto& [k, v] : preset) w.header().set(k, v);
  serveContent(w, r, name, mod, MemoryContent(data), kTypes);
  return w;
}

// One request and the status it must get; the content and its modification time are the same in
// each case.
struct CondCase {
  const char* label;
  const char* method;
  Fields headers;
  const char* etag;  // the response's ETag, "" for none
  int status;
};

TEST(ServeContent, ConditionalRequests) {
  // The content's time is kModSeconds plus 0.5 s. Floored to whole seconds it equals `at`, so
  // If-Unmodified-Since with `at` passes and If-Modified-Since with `at` gives 304. Compared
  // unfloored, the half second would turn these into 412 and 200.
  const std::string at = date(kModSeconds), before = date(kModSeconds - 1), after = date(kModSeconds + 1);
  const CondCase cases[] = {
      {"none", "GET", {}, "\"v1\"", 200},
      {"If-Match equal", "GET", {{"If-Match", "\"v1\""}}, "\"v1\"", 200},
      {"If-Match in list", "GET", {{"If-Match", "\"a\", \"v1\" ,\"b\""}}, "\"v1\"", 200},
      {"If-Match star", "GET", {{"If-Match", "*"}}, "", 200},
      {"If-Match other", "GET", {{"If-Match", "\"v2\""}}, "\"v1\"", 412},
      {"If-Match weak is never strong", "GET", {{"If-Match", "W/\"v1\""}}, "W/\"v1\"", 412},
      {"If-Match without ETag", "GET", {{"If-Match", "\"v1\""}}, "", 412},
      {"If-Match malformed", "GET", {{"If-Match", "v1"}}, "\"v1\"", 412},
      {"If-Match fails for PUT", "PUT", {{"If-Match", "\"v2\""}}, "\"v1\"", 412},
      {"If-Unmodified-Since same second", "GET", {{"If-Unmodified-Since", at}}, "", 200},
      {"If-Unmodified-Since later", "GET", {{"If-Unmodified-Since", after}}, "", 200},
      {"If-Unmodified-Since earlier", "GET", {{"If-Unmodified-Since", before}}, "", 412},
      {"If-Unmodified-Since unparsable", "GET", {{"If-Unmodified-Since", "yesterday"}}, "", 200},
      {"If-Match wins over If-Unmodified-Since", "GET",
       {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", before}}, "\"v1\"", 200},
      {"If-None-Match equal", "GET", {{"If-None-Match", "\"v1\""}}, "\"v1\"", 304},
      {"If-None-Match HEAD", "HEAD", {{"If-None-Match", "\"v1\""}}, "\"v1\"", 304},
      {"If-None-Match POST", "POST", {{"If-None-Match", "\"v1\""}}, "\"v1\"", 412},
      {"If-None-Match weak against strong", "GET", {{"If-None-Match", "W/\"v1\""}}, "\"v1\"", 304},
      {"If-None-Match strong against weak", "GET", {{"If-None-Match", "\"v1\""}}, "W/\"v1\"", 304},
      {"If-None-Match in list", "GET", {{"If-None-Match", "\"x\", W/\"v1\""}}, "\"v1\"", 304},
      {"If-None-Match star", "GET", {{"If-None-Match", "*"}}, "", 304},
      {"If-None-Match other", "GET", {{"If-None-Match", "\"v2\""}}, "\"v1\"", 200},
      {"If-None-Match without ETag", "GET", {{"If-None-Match", "\"v1\""}}, "", 200},
      {"If-None-Match beats If-Modified-Since", "GET",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", after}}, "\"v1\"", 200},
      {"If-Modified-Since same second", "GET", {{"If-Modified-Since", at}}, "", 304},
      {"If-Modified-Since later", "HEAD", {{"If-Modified-Since", after}}, "", 304},
      {"If-Modified-Since earlier", "GET", {{"If-Modified-Since", before}}, "", 200},
      {"If-Modified-Since POST", "POST", {{"If-Modified-Since", at}}, "", 200},
      {"If-Modified-Since unparsable", "GET", {{"If-Modified-Since", "soon"}}, "", 200},
      {"If-Match failure comes first", "GET", {{"If-Match", "\"v2\""}, {"If-None-Match", "\"v1\""}}, "\"v1\"", 412},
      {"If-Unmodified-Since failure comes first", "GET",
       {{"If-Unmodified-Since", before}, {"If-None-Match", "\"v1\""}}, "\"v1\"", 412},
      {"If-Match passes, If-None-Match matches", "GET",
       {{"If-Match", "\"v1\""}, {"If-None-Match", "\"v1\""}}, "\"v1\"", 304},
  };
  for (const auto& c : cases) {
    Fields preset;
    // An empty string leaves the field out altogether. The "star" cases rely on this: "*" matches
    // even when the response has no ETag.
    if (*c.etag) preset.emplace_back("ETag", c.etag);
    Recorder w = serve(request(c.method, c.headers), preset);
    EXPECT_EQ(w.status, c.status) << c.label;
    // Accept-Ranges is set before the preconditions are checked, so the 304 and 412 replies carry
    // it too.
    EXPECT_EQ(w.sentHeader().value("Accept-Ranges"), "bytes") << c.label;
    // Both 304 and 412 are sent as a bare header, without the text line that the 416 and 500
    // replies have.
    if (c.status != 200) {
      EXPECT_EQ(w.body, "") << c.label;
    }
  }
}

// A zero fs::Time means "no modification time", not 1 January 1970, so date conditions must be
// skipped rather than compared with second 0.
TEST(ServeContent, EpochModTimeHasNoLastModifiedAndNoDateConditions) {
  const fs::Time epoch{};
  Recorder plain = serve(request("GET"), {}, "f.txt", epoch);
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.sentHeader().has("Last-Modified"));

  // The two dates lie on either side of the epoch. Were second 0 taken as a real time,
  // If-Modified-Since with the later date would give 304 and If-Unmodified-Since with the earlier
  // one 412.
  for (const char* h : {"If-Modified-Since", "If-Unmodified-Since"}) {
    EXPECT_EQ(serve(request("GET", {{h, date(kModSeconds)}}), {}, "f.txt", epoch).status, 200) << h;
    EXPECT_EQ(serve(request("GET", {{h, date(-100)}}), {}, "f.txt", epoch).status, 200) << h;
  }
  // The If-Range date equals second 0 exactly, so a plain comparison would let the range through;
  // only the check for a missing modification time stops it.
  Recorder w = serve(request("GET", {{"Range", "bytes=0-1"}, {"If-Range", date(0)}}), {}, "f.txt", epoch);
  EXPECT_EQ(w.status, 200);  // no modification time, so no date can validate
}

// The preset Content-Length and Content-Encoding stand for fields an outer layer has already set.
// Their absence afterwards shows that the 304 removes them, not merely that it never adds them.
TEST(ServeContent, NotModifiedHeaders) {
  // With an ETag: Last-Modified goes too; Cache-Control and ETag stay.
  Recorder w = serve(request("GET", {{"If-None-Match", "\"v1\""}}),
                     {{"ETag", "\"v1\""}, {"Cache-Control", "no-cache"}, {"Content-Encoding", "gzip"},
                      {"Content-Length", "10"}});
  ASSERT_EQ(w.status, 304);
  const http::Headers& h = w.sentHeader();
  for (const char* gone : {"Content-Type", "Content-Length", "Content-Encoding", "Last-Modified"}) {
    EXPECT_FALSE(h.has(gone)) << gone;
  }
  EXPECT_EQ(h.value("ETag"), "\"v1\"");
  EXPECT_EQ(h.value("Cache-Control"), "no-cache");
  EXPECT_EQ(w.body, "");

  // Without an ETag, Last-Modified stays.
  Recorder d = serve(request("GET", {{"If-Modified-Since", date(kModSeconds)}}));
  ASSERT_EQ(d.status, 304);
  // Without an ETag this date is the client's only validator for its next request, so the 304 must
  // keep it. It shows the floored second, without kMod's half.
  EXPECT_EQ(d.sentHeader().value("Last-Modified"), date(kModSeconds));
  EXPECT_FALSE(d.sentHeader().has("Content-Type"));
}

TEST(ServeContent, FullReply) {
  Recorder w = serve(request("GET"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kData);
  const http::Headers& h = w.sentHeader();
  EXPECT_EQ(h.value("Content-Length"), "10");
  EXPECT_EQ(h.value("Accept-Ranges"), "bytes");
  EXPECT_EQ(h.value("Last-Modified"), date(kModSeconds));
  EXPECT_EQ(h.value("Content-Type"), "text/plain; charset=utf-8");  // sniffed: ".txt" is no built-in

  // HEAD takes the same path as GET up to the header, so it states the length of the body that it
  // leaves out.
  Recorder head = serve(request("HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.sentHeader().value("Content-Length"), "10");

  // With a Content-Encoding preset, serveContent states no length. It doesn't encode the data
  // itself: the bytes are passed on as they are.
  Recorder encoded = serve(request("GET"), {{"Content-Encoding", "gzip"}});
  EXPECT_FALSE(encoded.sentHeader().has("Content-Length"));
  EXPECT_EQ(encoded.body, kData);
}

TEST(ServeContent, ContentType) {
  const std::string_view png = kTypes.lookup(".png");
  // Stops here if the table has no entry, since the comparison below would then check against an
  // empty type.
  ASSERT_FALSE(png.empty());
  // The lookup must ignore case and take the extension from the last path element, not from the
  // dot in "dir.v2".
  EXPECT_EQ(serve(request("GET"), {}, "dir.v2/IMAGE.PNG").sentHeader().value("Content-Type"), png);
  // An extension that the table lacks, and no extension at all: sniffed.
  EXPECT_EQ(serve(request("GET"), {}, "page.zzqx", kMod, "<html><p>hi").sentHeader().value("Content-Type"),
            "text/html; charset=utf-8");
  // The dot belongs to the directory, so "blob" has no extension and is sniffed. The explicit
  // length 3 is needed because the literal starts with a NUL, which would otherwise end the string
  // at once.
  EXPECT_EQ(serve(request("GET"), {}, "a.b/blob", kMod, std::string("\0\1\2", 3)).sentHeader().value("Content-Type"),
            "application/octet-stream");
  // A type set by the caller is kept, even an empty one.
  EXPECT_EQ(serve(request("GET"), {{"Content-Type", "application/x-custom"}}, "a.html").sentHeader().value("Content-Type"),
            "application/x-custom");
  // A field that is present but empty still counts as set and turns off both lookup and sniffing.
  // It takes has() to see this, because value() gives "" for a missing field as well.
  Recorder empty = serve(request("GET"), {{"Content-Type", ""}}, "a.zzqx");
  EXPECT_TRUE(empty.sentHeader().has("Content-Type"));
  EXPECT_EQ(empty.sentHeader().value("Content-Type"), "");
}

// A source with a size but no readable bytes. It inherits writeParts, which would end in the
// failing writeTo.
class FailingContent final : public Content {
 public:
  std::uint64_t size() const override { return 10; }
  Result<std::size_t> readAt(char*, std::size_t, std::uint64_t) const override { return failure("read failed"); }
  Result<void> writeTo(http::ResponseWriter&, std::uint64_t, std::uint64_t) const override { return failure("no"); }
};

// The unknown extension forces sniffing, the one place where serveContent reads the content
// itself. The read fails before any header is sent, so the status can still become 500, and the
// fields set by the caller survive.
TEST(ServeContent, SniffReadErrorIs500) {
  Recorder w;
  w.header().set("Cache-Control", "no-cache");
  serveContent(w, request("GET"), "x.zzqx", kMod, FailingContent(), kTypes);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "500 Internal Server Error\n");
  EXPECT_EQ(w.sentHeader().value("Cache-Control"), "no-cache");
}

// For replies other than 416, the length of `body` is also the expected Content-Length.
struct RangeCase {
  const char* range;
  int status;
  const char* body;
  const char* contentRange;  // "" for none
};

TEST(ServeContent, SingleRangesAndErrors) {
  const RangeCase cases[] = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/10"},
      {"bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=9-9", 206, "9", "bytes 9-9/10"},
      {"bytes= 2-3 ", 206, "23", "bytes 2-3/10"},
      {"bytes=2-3,", 206, "23", "bytes 2-3/10"},
      {"bytes=0-1, 20-30", 206, "01", "bytes 0-1/10"},  // the unsatisfiable one drops out
      {"bytes=0-5,3-9", 200, "0123456789", ""},         // more than the whole: ignored
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=20-30, 40-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"bytes=x-1", 416, "invalid range\n", ""},
      {"bytes=1", 416, "invalid range\n", ""},
      {"bytes=--1", 416, "invalid range\n", ""},
      {"bytes=", 416, "invalid range\n", ""},
      {"bytes=+1-2", 416, "invalid range\n", ""},
      {"items=0-1", 200, "0123456789", ""},             // a unit we do not know: ignored
      {"Bytes=1-2", 206, "12", "bytes 1-2/10"},
      {"by tes=0-1", 416, "invalid range\n", ""},
      {"0-1", 416, "invalid range\n", ""},
      {"bytes=0-1,2-3", 206, "0123", "bytes 0-3/10"},   // adjacent: one range
      {"bytes=2-5,3-4,6-7", 206, "234567", "bytes 2-7/10"},  // overlapping: one range
  };
  for (const auto& c : cases) {
    Recorder w = serve(request("GET", {{"Range", c.range}}), {{"Cache-Control", "no-cache"}});
    EXPECT_EQ(w.status, c.status) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    const http::Headers& h = w.sentHeader();
    EXPECT_EQ(h.value("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(h.value("Accept-Ranges"), "bytes") << c.range;
    EXPECT_EQ(h.value("Cache-Control"), "no-cache") << c.range;
    // The error text replaces the content's own type, while Last-Modified stays because it was set
    // before the Range header was looked at.
    if (c.status == 416) {
      EXPECT_EQ(h.value("Content-Type"), "text/plain; charset=utf-8") << c.range;
      EXPECT_EQ(h.value("Last-Modified"), date(kModSeconds)) << c.range;
    } else {
      EXPECT_EQ(h.value("Content-Length"), std::to_string(std::string_view(c.body).size())) << c.range;
    }
  }
}

// With size 0 no range can be satisfied: 0 and 3 are not below the size, and the suffix shrinks to
// 0 bytes. That would be a 416, but empty content is answered whole instead.
TEST(ServeContent, RangeOnEmptyContentIsIgnored) {
  for (const char* range : {"bytes=0-1", "bytes=-5", "bytes=3-"}) {
    Recorder w = serve(request("GET", {{"Range", range}}), {}, "e.txt", kMod, "");
    EXPECT_EQ(w.status, 200) << range;
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(w.sentHeader().value("Content-Length"), "0");
    EXPECT_FALSE(w.sentHeader().has("Content-Range"));
  }
}

struct Part {
  std::string contentRange, contentType, data;
};

// Splits a multipart/byteranges body; fails the test on any framing fault.
std::vector<Part> parseMultipart(const std::string& body, const std::string& boundary) {
  // The loop keeps `pos` just behind a delimiter. What follows there decides: "--" and a line end
  // close the body, a line end alone opens another part.
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  // A multipart body may begin with a line break before its first delimiter; Multipart writes none
  // in front of part 0.
  std::size_t pos = body.starts_with("\r\n") ? 2 : 0;
  EXPECT_EQ(body.compare(pos, delim.size(), delim), 0);
  pos += delim.size();
  for (;;) {
    if (body.compare(pos, 4, "--\r\n") == 0) {
      EXPECT_EQ(pos + 4, body.size()) << "bytes after the closing delimiter";
      return parts;
    }
    EXPECT_EQ(body.compare(pos, 2, "\r\n"), 0);
    pos += 2;
    std::size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) {
      // Recorded without a fatal assertion, which GoogleTest allows only in functions returning
      // void; the parts read so far are returned.
      ADD_FAILURE() << "part without header end";
      return parts;
    }
    Part p;
    std::string_view head(body.data() + pos, headEnd - pos);
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      std::size_t colon = line.find(": ");
      std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
      if (name == "Content-Range") p.contentRange = value;
      if (name == "Content-Type") p.contentType = value;
    }
    pos = headEnd + 4;
    // The line break before a delimiter belongs to the delimiter, not to the data, so it is part
    // of the search and stays out of `p.data`.
    std::size_t next = body.find("\r\n" + delim, pos);
    if (next == std::string::npos) {
      ADD_FAILURE() << "part without delimiter";
      return parts;
    }
    p.data = body.substr(pos, next - pos);
    parts.push_back(std::move(p));
    // The 2 skips that line break, which leaves `pos` behind the delimiter as the loop expects.
    pos = next + 2 + delim.size();
  }
}

TEST(ServeContent, MultipleRanges) {
  // The suffix "-2" means offsets 8 and 9. Gaps lie between all three ranges, so none merge and
  // three parts must come out.
  Recorder w = serve(request("GET", {{"Range", "bytes=0-1, 4-5,-2"}}), {}, "f.html");
  ASSERT_EQ(w.status, 206);
  const http::Headers& h = w.sentHeader();
  const std::string ctype(h.value("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(ctype.starts_with(prefix)) << ctype;
  const std::string boundary = ctype.substr(prefix.size());
  // 15 random bytes, two hex digits each.
  EXPECT_EQ(boundary.size(), 30u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each part states its own range; a Content-Range on the reply as a whole would describe just
  // one.
  EXPECT_FALSE(h.has("Content-Range"));
  // The length is computed before the body is written, by building each part header once in
  // advance. A difference here would break the framing on a kept-alive connection.
  EXPECT_EQ(h.value("Content-Length"), std::to_string(w.body.size()));

  // The reply's own Content-Type is now the multipart one, so the content's type has to appear in
  // every part.
  const std::string partType(kTypes.lookup(".html"));
  const std::vector<Part> parts = parseMultipart(w.body, boundary);
  // Must hold before the loop, which uses the part number to index the three entries of `want`.
  ASSERT_EQ(parts.size(), 3u);
  const std::pair<const char*, const char*> want[] = {{"bytes 0-1/10", "01"}, {"bytes 4-5/10", "45"}, {"bytes 8-9/10", "89"}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].contentRange, want[i].first);
    EXPECT_EQ(parts[i].data, want[i].second);
    EXPECT_EQ(parts[i].contentType, partType);
  }

  Recorder head = serve(request("HEAD", {{"Range", "bytes=0-1,4-5"}}));
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.sentHeader().value("Content-Length"), "0");
}

// The parts of a multipart reply of `range` over kData, in the order sent.
std::vector<Part> partsOf(const std::string& range) {
  // `range` must leave at least two ranges after merging; a single one is sent without multipart
  // framing and can't be parsed below.
  Recorder w = serve(request("GET", {{"Range", range}}));
  EXPECT_EQ(w.status, 206) << range;
  const std::string ctype(w.sentHeader().value("Content-Type"));
  EXPECT_EQ(w.sentHeader().value("Content-Length"), std::to_string(w.body.size())) << range;
  return parseMultipart(w.body, ctype.substr(ctype.find('=') + 1));
}

TEST(ServeContent, OverlappingAndAdjacentRangesMergeInTheOrderAsked) {
  struct Case {
    const char* range;
    std::vector<std::string> ranges;  // the parts' Content-Range values, in order
  };
  // In the first case the sorted order is 0-1, 2-3, 6-7. The first ends at offset 2, where the
  // second starts, so they join as 0-3, listed second; 6-7 was listed first and is sent first. In
  // the second case 7-7 joins 8-9 and takes over its first place, ahead of 0-0.
  const Case cases[] = {
      {"bytes=6-7,0-1,2-3", {"bytes 6-7/10", "bytes 0-3/10"}},
      {"bytes=8-,0-0,7-7", {"bytes 7-9/10", "bytes 0-0/10"}},
      {"bytes=0-1,5-6,1-2,9-", {"bytes 0-2/10", "bytes 5-6/10", "bytes 9-9/10"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const Part& p : partsOf(c.range)) {
      got.push_back(p.contentRange);
      // Skips "bytes " and reads up to the dash: "bytes 7-9/10" gives 7.
      const std::size_t from = std::stoul(p.contentRange.substr(6));
      EXPECT_EQ(p.data, kData.substr(from, p.data.size())) << c.range;
    }
    EXPECT_EQ(got, c.ranges) << c.range;
  }
}

// A writer that keeps only the count of body bytes and the most heap in use while it was written.
class HeapWatcher final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return header_; }
  void writeHeader(int s) override {
    // The first status wins, so the 200 that write() passes in counts only when no header was
    // written before.
    if (status == 0) status = s;
    look();
  }
  Result<void> write(std::string_view data) override {
    writeHeader(200);
    bytes += data.size();
    return {};
  }
  // Runs at the header and at every write. Since writeParts isn't overridden here and the content
  // is in memory, each part header and each region passes through write() and is sampled.
  void look() { peak = std::max(peak, liveHeap()); }
  static std::size_t liveHeap() {
    // glibc counts large blocks that it maps separately in `hblkhd`, apart from those in its
    // arenas, so both are added.
    struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
  }

  http::Headers header_;
  int status = 0;
  std::uint64_t bytes = 0;
  std::size_t peak = 0;
};

TEST(ServeContent, ManyRangesCostLittleAndMoreThan200AreAnsweredWhole) {
  std::string data(1 << 20, 'd');
  // Single bytes at multiples of `step`: (3, 1000) gives "bytes=0-0,1000-1000,2000-2000". The gaps
  // keep the ranges from merging.
  auto rangeList = [](std::size_t n, std::size_t step) {
    std::string h = "bytes=";
    for (std::size_t i = 0; i < n; ++i) h += (i ? "," : "") + std::to_string(i * step) + "-" + std::to_string(i * step);
    return h;
  };
  std::string tiny = "bytes=-1";  // 200 000 times the last byte: 600 kB of header
  for (int i = 1; i < 200'000; ++i) tiny += ",-1";
  struct Case {
    const char* label;
    std::string range;
    int status;
    std::uint64_t minBody;
  };
  // The limit is 200 listed ranges, so the 201st turns the reply into the whole content with
  // status 200. For the first case `minBody` counts only the 200 data bytes; the part headers come
  // on top.
  const Case cases[] = {
      {"200 ranges", rangeList(200, 1000), 206, 200},
      {"201 ranges", rangeList(201, 1000), 200, data.size()},
      {"200 000 tiny ranges", tiny, 200, data.size()},
  };
  const bool measured = HeapWatcher::liveHeap() != 0;  // not under a sanitizer's allocator
  for (const auto& c : cases) {
    http::Request r = request("GET", {{"Range", c.range}});
    HeapWatcher w;
    // Taken after the request is built, so that its header text, up to 600 kB, isn't charged to
    // the reply.
    const std::size_t before = HeapWatcher::liveHeap();
    serveContent(w, r, "f.bin", kMod, MemoryContent(data), kTypes);
    EXPECT_EQ(w.status, c.status) << c.label;
    EXPECT_EQ(std::to_string(w.bytes), w.header_.value("Content-Length")) << c.label;
    EXPECT_GE(w.bytes, c.minBody) << c.label;
    // The part headers are made as they go out: the reply holds its ranges and a line or two.
    if (measured) {
      // The min() keeps the unsigned difference from wrapping when the peak lies below the
      // starting value. The 200 ranges take 16 bytes each, well within the limit, whereas 200 part
      // headers of roughly 100 bytes held at once would exceed it.
      EXPECT_LT(w.peak - std::min(w.peak, before), std::size_t{16 * 1024}) << c.label;
    }
  }
}

// Every request asks for bytes 1-2, so 206 means that If-Range let the range stand and 200 that it
// was dropped. Unlike If-Modified-Since, a date must be equal: a later one is refused too.
TEST(ServeContent, IfRange) {
  const Fields etag = {{"ETag", "\"v1\""}};
  const Fields weak = {{"ETag", "W/\"v1\""}};
  struct Case {
    const char* label;
    const char* method;
    std::string ifRange;
    const Fields* preset;
    int status;
  };
  const Case cases[] = {
      {"tag matches", "GET", "\"v1\"", &etag, 206},
      {"tag differs", "GET", "\"v2\"", &etag, 200},
      {"weak tags never match", "GET", "W/\"v1\"", &weak, 200},
      {"no ETag", "GET", "\"v1\"", nullptr, 200},
      {"date equal", "GET", date(kModSeconds), nullptr, 206},
      {"date later", "GET", date(kModSeconds + 1), nullptr, 200},
      {"date earlier", "HEAD", date(kModSeconds - 1), nullptr, 200},
      {"garbage", "GET", "whenever", nullptr, 200},
      {"only GET and HEAD look at it", "POST", "\"v2\"", &etag, 206},
  };
  for (const auto& c : cases) {
    Recorder w = serve(request(c.method, {{"Range", "bytes=1-2"}, {"If-Range", c.ifRange}}), c.preset ? *c.preset : Fields{});
    EXPECT_EQ(w.status, c.status) << c.label;
    // HEAD has no body to compare, so its case is judged by the status alone.
    if (std::string_view(c.method) == "GET") {
      EXPECT_EQ(w.body, c.status == 206 ? "12" : kData) << c.label;
    }
  }
  // Without a Range header, If-Range changes nothing.
  EXPECT_EQ(serve(request("GET", {{"If-Range", "\"v2\""}}), etag).status, 200);
}

TEST(Content, ReadAtAndBounds) {
  const MemoryContent m("abcdef");
  char buf[8];
  // Only 2 of the 4 bytes asked for lie before the end at 6. A read that starts past the end gives
  // 0 bytes, not an error.
  EXPECT_EQ(m.readAt(buf, 4, 4).value(), 2u);
  EXPECT_EQ(std::string_view(buf, 2), "ef");
  EXPECT_EQ(m.readAt(buf, 4, 9).value(), 0u);
  Recorder w;
  // 4 + 3 runs past the 6 bytes, so the write is refused outright instead of being cut short. The
  // final body "bc" shows that it wrote nothing.
  EXPECT_FALSE(m.writeTo(w, 4, 3));
  EXPECT_TRUE(m.writeTo(w, 1, 2));
  EXPECT_EQ(w.body, "bc");
}

// ---- The file server's replies ----

Recorder byPath(std::string urlPath, std::string query = {}) {
  http::Request r = request("GET");
  r.path = std::move(urlPath);
  r.rawQuery = std::move(query);
  Recorder w;
  const bool answered = answerByPath(w, r);
  // Status 0 means that nothing was written. The return value must agree with it: the caller goes
  // on to serve the file on false, and must not after a reply.
  EXPECT_EQ(answered, w.status != 0) << r.path;
  return w;
}

TEST(AnswerByPath, DotDotElements) {
  for (const char* path : {"/a/../b.txt", "/..", "..", "/a\\..\\b.txt", "/x/..\\b.txt"}) {
    Recorder w = byPath(path);
    EXPECT_EQ(w.status, 400) << path;
    EXPECT_EQ(w.body, "invalid URL path\n") << path;
  }
  EXPECT_EQ(byPath("/a..b/b.txt").status, 0);  // nothing written: the file is served next
}

TEST(ContainsDotDot, Elements) {
  // Only an element that is exactly two dots counts, with either slash as separator; "a..b", "..."
  // and "..a" are ordinary names.
  const std::pair<const char*, bool> cases[] = {
      {"..", true},      {"/..", true},      {"../a", true},    {"a/..", true},  {"a/../b", true},
      {"a\\..\\b", true}, {"\\..", true},     {"", false},       {"/", false},    {"a..b", false},
      {".../a", false},  {"/a/.../b", false}, {"/..a/b", false}, {"/a../", false}, {"/./.", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(containsDotDot(p), want) << p;
}

TEST(AnswerByPath, IndexHtmlRedirects) {
  Recorder w = byPath("/guide/index.html");
  EXPECT_EQ(w.status, 301);
  // A relative target: from /guide/index.html it leads to /guide/, whatever prefix the client sees
  // in front.
  EXPECT_EQ(w.sentHeader().value("Location"), "./");
  EXPECT_EQ(w.body, "");

  Recorder q = byPath("/index.html", "a=1&b=%20");
  EXPECT_EQ(q.status, 301);
  // The query is copied in its raw form, so "%20" stays escaped.
  EXPECT_EQ(q.sentHeader().value("Location"), "./?a=1&b=%20");

  // The match includes the slash, so a longer file name with the same ending isn't redirected.
  EXPECT_EQ(byPath("/myindex.html").status, 0);
}

TEST(ReplyFileError, ByKind) {
  // The errno values pass through sysError, which sorts them into kinds: ENOTDIR, a path that runs
  // through a plain file, counts as not found, and EMFILE falls under the default 500.
  const std::pair<int, std::pair<int, const char*>> cases[] = {
      {ENOENT, {404, "404 page not found\n"}},
      {ENOTDIR, {404, "404 page not found\n"}},
      {EACCES, {403, "403 Forbidden\n"}},
      {EMFILE, {500, "500 Internal Server Error\n"}},
  };
  for (const auto& [err, want] : cases) {
    Recorder w;
    w.header().set("Cache-Control", "no-cache");
    replyFileError(w, sysError("open", "/x", err));
    EXPECT_EQ(w.status, want.first) << err;
    EXPECT_EQ(w.body, want.second) << err;
    EXPECT_EQ(w.sentHeader().value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sentHeader().value("Cache-Control"), "no-cache");
  }
}

// ---- through a real server ----

std::size_t threadCount() {
  // Linux lists one directory here per thread of the process.
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// Everything the server sends on `fd` until it closes, or until 10 s pass without a byte.
std::string readToClose(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or an error ends the read just as a close does, so the caller has to check that
    // the reply is complete.
    if (::poll(&p, 1, 10'000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Readers that read slowly get a reply of many ranges of a file from the loop, as the socket takes
// it: they cost no thread each, the loop answers others meanwhile, and every part arrives whole.
// The file's content starts past a prefix, as an entry of an archive does.
TEST(ServeContent, ManyRangesToSlowReadersGoOutOnTheLoop) {
  // A start other than 0 makes FileRegionContent wrap the parts and add 1000 to each offset; with
  // 0 that step would be skipped.
  constexpr std::size_t kPrefix = 1000, kSize = 16 << 20;
  std::string data(kSize, '\0');
  // The letters repeat every 26 bytes within a 4096-byte block, and the second term shifts them by
  // one from block to block, so data from a wrong block doesn't pass as right.
  for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  const int fd = ::memfd_create("ranges", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  // "#" doesn't occur in the data, so a part that starts too early shows up.
  const std::string file = std::string(kPrefix, '#') + data;
  ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  http::ServerConfig cfg;
  cfg.eventLoops = 1;  // every connection shares the slow readers' loop
  // Leaves the stalled replies ample time, since they wait until the test gets round to reading
  // them.
  cfg.writeTimeout = std::chrono::seconds(60);
  dztest::LiveServer s([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/f.bin") return (void)w.write("small");
    serveContent(w, r, "f.bin", kMod, FileRegionContent(fd, kPrefix, kSize), kTypes);
  }, cfg);
  // Large parts, small ones and the end of the file: more than a socket's send buffer takes.
  const std::string range =
      "bytes=0-3999999,5000000-8999999,10000000-10000009,10100000-10100000,10200000-10299999,-4000000";
  // Pairs of offset and length. The gaps between the ranges prevent merging, so the parts match
  // the request one to one.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {
      {0, 4'000'000},   {5'000'000, 4'000'000},  {10'000'000, 10},
      {10'100'000, 1},  {10'200'000, 100'000},   {kSize - 4'000'000, 4'000'000}};
  ASSERT_EQ(dztest::get(s.port(), "/small").body, "small");  // the loop's thread is up

  // Counted after the first request, so the server's running loop thread belongs to the baseline.
  const std::size_t before = threadCount();
  constexpr std::size_t kSlow = 8;
  std::vector<int> slow;
  for (std::size_t i = 0; i < kSlow; ++i) {
    // A small receive buffer, set before the connection's window is agreed.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rcvbuf = 4096;
    ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(s.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A second request behind it: answered once the parts have gone out.
    const std::string req = "GET /f.bin HTTP/1.1\r\nHost: h\r\nRange: " + range +
                            "\r\n\r\nGET /after HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(c, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    slow.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the socket buffers fill up
  // All eight replies are still unread here. With a single loop, a write that blocked on one of
  // them would hold up these requests.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dztest::get(s.port(), "/small").body, "small");
  // A thread per stalled reply would be one per slow reader; a loop handed off while preempted on a
  // busy machine adds one now and then.
  EXPECT_LT(threadCount(), before + kSlow / 2);

  for (int c : slow) {
    // The second request asks to close the connection, which is what ends this read.
    const std::string got = readToClose(c);
    ::close(c);
    const std::size_t headEnd = got.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    const std::string head = got.substr(0, headEnd);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 206 ")) << head;
    const std::string ctypeField = "Content-Type: multipart/byteranges; boundary=";
    const std::size_t b = head.find(ctypeField), l = head.find("Content-Length: ");
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(l, std::string::npos);
    const std::string boundary = head.substr(b + ctypeField.size(), head.find("\r\n", b) - b - ctypeField.size());
    // 16 is the length of "Content-Length: "; the conversion stops at the line end.
    const std::size_t length = std::stoul(head.substr(l + 16));
    ASSERT_GE(got.size(), headEnd + 4 + length);
    // Cut to the stated length, so that the parser's check for bytes after the closing delimiter
    // doesn't trip over the second reply.
    const std::vector<Part> parts = parseMultipart(got.substr(headEnd + 4, length), boundary);
    ASSERT_EQ(parts.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const auto [from, n] = want[i];
      EXPECT_EQ(parts[i].contentRange, "bytes " + std::to_string(from) + "-" + std::to_string(from + n - 1) + "/" +
                                           std::to_string(kSize));
      // Compared as a plain condition, because a failing EXPECT_EQ would print megabytes of data.
      EXPECT_TRUE(parts[i].data == data.substr(from, n)) << "part " << i << ": " << parts[i].data.size() << " bytes";
    }
    // The request behind it, on the same connection.
    const std::string rest = got.substr(headEnd + 4 + length);
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 ")) << rest.substr(0, 40);
    EXPECT_TRUE(rest.ends_with("\r\n\r\nsmall")) << rest;
  }
  ::close(fd);
}

}  // namespace
}  // namespace dz::serve
