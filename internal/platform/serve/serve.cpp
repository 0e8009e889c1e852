#include "internal/platform/serve/serve.hpp"

#include "internal/platform/base/ascii.hpp"
#include "internal/platform/base/hex.hpp"
#include "internal/platform/base/io.hpp"
#include "internal/platform/mime/mime.hpp"
#include "internal/platform/path/path.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <vector>

namespace dz::serve {

namespace {

using http::Headers;

std::string numberText(std::uint64_t v) {
  std::string s;
  appendNumber(s, v);
  return s;
}


// A header's value with surrounding whitespace removed; absent when missing or empty.
std::optional<std::string_view> nonEmpty(const Headers& h, std::string_view name) {
  auto v = h.get(name);
  if (!v) return std::nullopt;
  std::string_view t = trimBlanks(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// ---- Entity tags (RFC 9110 §8.8.3) ----

// The entity tag at the front of `s` ([W/]"opaque"), as its full text; nullopt when malformed.
// On success `s` is advanced past it.
std::optional<std::string_view> scanETag(std::string_view& s) {
  std::size_t i = 0;
  if (s.starts_with("W/")) i = 2;
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  for (++i; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      std::string_view tag = s.substr(0, i + 1);
      s.remove_prefix(i + 1);
      return tag;
    }
    // etagc: "!", "#" to "~", and obs-text.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return std::nullopt;
  }
  return std::nullopt;
}

std::string_view opaqueTag(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

bool weakMatch(std::string_view a, std::string_view b) { return !a.empty() && opaqueTag(a) == opaqueTag(b); }

// Whether a list of entity tags (or "*") names `etag`, compared strongly or weakly. A malformed list
// matches only by what was read before the fault.
bool listMatches(std::string_view list, std::string_view etag, bool strong) {
  for (;;) {
    list = trimBlanks(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto tag = scanETag(list);
    if (!tag) return false;
    if (strong ? strongMatch(*tag, etag) : weakMatch(*tag, etag)) return true;
  }
}

// ---- Conditional requests (RFC 9110 §13.2.2) ----

enum class Precondition { proceed, notModified, failed };

struct Validators {
  std::string_view etag;  // "" when the response has none
  bool hasModTime;
  std::int64_t modSeconds;
  std::string_view lastModified;  // the Last-Modified text; "" without a modification time
};

// The validators of content last modified at `modTime`, its Last-Modified text written to `date`,
// with the response's ETag. The ETag is a view into the header fields: taken after the last change
// to them. The text states the time exactly: fs::Time spans the years 1677 to 2262, well inside
// the years 0 to 9999 that the date form holds without clamping.
Validators validatorsOf(fs::Time modTime, char (&date)[http::kHttpDateSize]) {
  Validators v{};
  v.hasModTime = modTime != fs::Time{};
  v.modSeconds = std::chrono::floor<std::chrono::seconds>(modTime.time_since_epoch()).count();
  if (v.hasModTime) {
    http::formatHttpDate(v.modSeconds, date);
    v.lastModified = std::string_view(date, sizeof date);
  }
  return v;
}

// Whether `date` is at or after the modification time. A client revalidating sends back the
// Last-Modified text it was given: that text equals the time and needs no parsing.
bool notModifiedSince(std::string_view date, const Validators& v) {
  if (!v.lastModified.empty() && date == v.lastModified) return true;
  auto seconds = http::parseHttpDate(date);
  return seconds && v.modSeconds <= *seconds;
}

bool isGetOrHead(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Precondition checkPreconditions(const http::Request& r, const Validators& v) {
  const Headers& h = r.headers;
  if (auto im = nonEmpty(h, "If-Match")) {
    if (!listMatches(*im, v.etag, true)) return Precondition::failed;
  } else if (auto ius = nonEmpty(h, "If-Unmodified-Since"); ius && v.hasModTime) {
    auto date = http::parseHttpDate(*ius);
    if (date && v.modSeconds > *date) return Precondition::failed;
  }
  if (auto inm = nonEmpty(h, "If-None-Match")) {
    if (listMatches(*inm, v.etag, false)) return isGetOrHead(r) ? Precondition::notModified : Precondition::failed;
  } else if (auto ims = nonEmpty(h, "If-Modified-Since"); ims && isGetOrHead(r) && v.hasModTime) {
    if (notModifiedSince(*ims, v)) return Precondition::notModified;
  }
  return Precondition::proceed;
}

// Whether the Range header still applies after If-Range: a tag must match strongly, a date exactly.
bool ifRangeAllows(const http::Request& r, const Validators& v) {
  if (!isGetOrHead(r)) return true;
  auto ir = nonEmpty(r.headers, "If-Range");
  if (!ir) return true;
  std::string_view s = *ir;
  if (s.front() == '"' || s.starts_with("W/")) {
    auto tag = scanETag(s);
    return tag && s.empty() && strongMatch(*tag, v.etag);
  }
  if (!v.hasModTime) return false;
  auto date = http::parseHttpDate(s);
  return date && *date == v.modSeconds;
}

void writeNotModified(http::ResponseWriter& w) {
  Headers& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  if (h.has("ETag")) h.del("Last-Modified");
  w.writeHeader(304);
}

// ---- Byte ranges (RFC 9110 §14) ----

struct ByteRange {
  std::uint64_t start;
  std::uint64_t length;
};

enum class RangeStatus { ok, invalid, noOverlap, ignored };

// Ranges a request may list; a longer list is answered with the whole representation, as RFC 9110
// §14.2 allows, so that a header of many tiny ranges cannot make one reply cost more than its size.
constexpr std::size_t kMaxRanges = 200;

std::optional<std::uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Parses "bytes=a-b, c-, -n" against a content of `size` bytes into its satisfiable ranges. A range
// unit other than bytes is ignored (RFC 9110 §14.2), as is a list of more than kMaxRanges ranges.
RangeStatus parseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
  const std::size_t eq = header.find('=');
  if (eq == std::string_view::npos) return RangeStatus::invalid;
  const std::string_view unit = header.substr(0, eq);
  if (!http::equalsIgnoreCase(unit, "bytes")) {
    const bool token = !unit.empty() && std::all_of(unit.begin(), unit.end(), isTokenChar);
    return token ? RangeStatus::ignored : RangeStatus::invalid;
  }
  std::string_view rest = header.substr(eq + 1);
  std::size_t listed = 0;
  while (!rest.empty() || listed == 0) {
    std::size_t comma = rest.find(',');
    std::string_view item = trimBlanks(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (item.empty()) {
      if (rest.empty() && listed == 0) return RangeStatus::invalid;
      continue;
    }
    if (++listed > kMaxRanges) return RangeStatus::ignored;
    std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) return RangeStatus::invalid;
    std::string_view first = trimBlanks(item.substr(0, dash));
    std::string_view last = trimBlanks(item.substr(dash + 1));
    if (first.empty()) {
      // A suffix: the final n bytes, all of them when the content is shorter.
      auto n = parseDigits(last);
      if (!n) return RangeStatus::invalid;
      std::uint64_t len = std::min(*n, size);
      if (len > 0) out.push_back({size - len, len});
      continue;
    }
    auto a = parseDigits(first);
    if (!a) return RangeStatus::invalid;
    std::uint64_t end = size == 0 ? 0 : size - 1;
    if (!last.empty()) {
      auto b = parseDigits(last);
      if (!b || *b < *a) return RangeStatus::invalid;
      end = std::min(*b, end);
    }
    if (*a >= size) continue;  // starts past the end: not satisfiable
    out.push_back({*a, end - *a + 1});
  }
  return out.empty() ? RangeStatus::noOverlap : RangeStatus::ok;
}

// Coalesces overlapping and adjacent ranges, so that no byte is sent twice. Each merged range takes
// the place of the first-listed range in it: the parts keep the order the client asked for
// (RFC 9110 §14.6). At most kMaxRanges ranges, so the quadratic steps stay small.
void mergeRanges(std::vector<ByteRange>& ranges) {
  if (ranges.size() < 2) return;
  struct Merged {
    ByteRange range;
    std::size_t first;  // the position of its first-listed member
  };
  std::vector<std::size_t> byStart(ranges.size());
  for (std::size_t i = 0; i < byStart.size(); ++i) byStart[i] = i;
  std::sort(byStart.begin(), byStart.end(), [&](std::size_t a, std::size_t b) {
    return ranges[a].start != ranges[b].start ? ranges[a].start < ranges[b].start : a < b;
  });
  std::vector<Merged> merged;
  for (std::size_t i : byStart) {
    const ByteRange& r = ranges[i];
    if (!merged.empty()) {
      Merged& m = merged.back();
      const std::uint64_t end = m.range.start + m.range.length;
      if (r.start <= end) {
        m.range.length = std::max(end, r.start + r.length) - m.range.start;
        m.first = std::min(m.first, i);
        continue;
      }
    }
    merged.push_back({r, i});
  }
  std::sort(merged.begin(), merged.end(), [](const Merged& a, const Merged& b) { return a.first < b.first; });
  ranges.clear();
  for (const Merged& m : merged) ranges.push_back(m.range);
}

std::string contentRange(const ByteRange& br, std::uint64_t size) {
  std::string s = "bytes ";
  appendNumber(s, br.start);
  s.push_back('-');
  appendNumber(s, br.start + br.length - 1);
  s.push_back('/');
  appendNumber(s, size);
  return s;
}

// 30 random hex digits.
std::string randomBoundary() {
  unsigned char raw[15];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof raw) {
    // Without the kernel's generator the boundary need only be unlikely to occur in the content.
    auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = got; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>((t >> (8 * (i % 8))) ^ (i * 131));
  }
  std::string s;
  s.reserve(2 * sizeof raw);
  appendHexLower(s, std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  return s;
}

// A multipart/byteranges body, whose part headers are made one at a time as the reply goes out:
// only the ranges are kept, so a reply costs the same few bytes whatever its number of parts.
class Multipart final : public http::BodyParts {
 public:
  Multipart(std::vector<ByteRange> ranges, std::uint64_t size, std::string_view type)
      : ranges_(std::move(ranges)), size_(size), type_(type), boundary_(randomBoundary()) {}

  // Each range with its part header in front, then the closing delimiter.
  bool next(Piece& p) override {
    if (next_ > ranges_.size()) return false;
    const std::size_t i = next_++;
    if (i == ranges_.size()) {
      p = Piece{closing(), 0, 0};
    } else {
      p = Piece{partHeader(i), ranges_[i].start, ranges_[i].length};
    }
    return true;
  }

  const std::string& boundary() const { return boundary_; }

  // The body's length, from the same text the parts are sent with.
  std::uint64_t length() {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < ranges_.size(); ++i) n += partHeader(i).size() + ranges_[i].length;
    return n + closing().size();
  }

  // The delimiter and header fields in front of part `i`; valid until the next call.
  const std::string& partHeader(std::size_t i) {
    text_.clear();
    if (i > 0) text_ += "\r\n";
    text_.append("--").append(boundary_).append("\r\nContent-Range: ").append(contentRange(ranges_[i], size_)).append("\r\n");
    if (!type_.empty()) text_.append("Content-Type: ").append(type_).append("\r\n");
    text_.append("\r\n");
    return text_;
  }

  const std::string& closing() {
    text_.assign("\r\n--").append(boundary_).append("--\r\n");
    return text_;
  }

 private:
  std::vector<ByteRange> ranges_;
  std::size_t next_ = 0;  // the range that next() sends next
  std::uint64_t size_;
  std::string type_;
  std::string boundary_;
  std::string text_;
};

}  // namespace

Result<std::size_t> MemoryContent::readAt(char* buf, std::size_t n, std::uint64_t offset) const {
  if (offset >= data_.size()) return std::size_t{0};
  std::size_t count = std::min<std::size_t>(n, data_.size() - static_cast<std::size_t>(offset));
  std::copy_n(data_.data() + offset, count, buf);
  return count;
}

Result<void> MemoryContent::writeTo(http::ResponseWriter& w, std::uint64_t offset, std::uint64_t length) const {
  if (offset > data_.size() || length > data_.size() - offset) return failure("serve: range outside the content");
  return w.write(data_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
}

Result<void> Content::writeParts(http::ResponseWriter& w, std::unique_ptr<http::BodyParts> parts) const {
  http::BodyParts::Piece p;
  while (parts->next(p)) {
    if (!p.text.empty()) {
      if (auto r = w.write(p.text); !r) return r;
    }
    if (p.length > 0) {
      if (auto r = writeTo(w, p.offset, p.length); !r) return r;
    }
  }
  return {};
}

namespace {

// The parts of a file region's content, their offsets moved to where the region starts in its file.
class ShiftedParts final : public http::BodyParts {
 public:
  ShiftedParts(std::unique_ptr<http::BodyParts> parts, std::uint64_t by) : parts_(std::move(parts)), by_(by) {}
  bool next(Piece& p) override {
    if (!parts_->next(p)) return false;
    p.offset += by_;
    return true;
  }

 private:
  std::unique_ptr<http::BodyParts> parts_;
  std::uint64_t by_;
};

}  // namespace

Result<std::size_t> FileRegionContent::readAt(char* buf, std::size_t n, std::uint64_t offset) const {
  if (offset >= size_) return std::size_t{0};
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
  return preadFull(fd_, buf, n, start_ + offset);
}

Result<void> FileRegionContent::writeTo(http::ResponseWriter& w, std::uint64_t offset, std::uint64_t length) const {
  if (offset > size_ || length > size_ - offset) return failure("serve: range outside the content");
  return w.writeFile(fd_, start_ + offset, length);
}

// The ranges were checked against the content's size when they were parsed.
Result<void> FileRegionContent::writeParts(http::ResponseWriter& w, std::unique_ptr<http::BodyParts> parts) const {
  if (start_ == 0) return w.writeParts(fd_, std::move(parts));
  return w.writeParts(fd_, std::make_unique<ShiftedParts>(std::move(parts), start_));
}

void serveContent(http::ResponseWriter& w, const http::Request& r, std::string_view name, fs::Time modTime,
                  const Content& content, const mime::TypeTable& types) {
  Headers& h = w.header();
  h.set("Accept-Ranges", "bytes");

  if (!h.has("Content-Type")) {
    std::string_view type = types.lookup(path::ext(name));
    if (!type.empty()) {
      h.set("Content-Type", type);
    } else {
      char buf[mime::sniffLength];
      auto n = content.readAt(buf, sizeof buf, 0);
      if (!n) {
        http::error(w, "500 Internal Server Error", 500);
        return;
      }
      h.set("Content-Type", mime::sniff(std::string_view(buf, *n)));
    }
  }

  char date[http::kHttpDateSize];
  Validators v = validatorsOf(modTime, date);
  if (v.hasModTime) h.set("Last-Modified", v.lastModified);
  v.etag = h.value("ETag");

  switch (checkPreconditions(r, v)) {
    case Precondition::proceed:
      break;
    case Precondition::notModified:
      writeNotModified(w);
      return;
    case Precondition::failed:
      w.writeHeader(412);
      return;
  }

  const std::uint64_t size = content.size();
  std::string_view rangeHeader = r.headers.value("Range");
  if (!rangeHeader.empty() && !ifRangeAllows(r, v)) rangeHeader = {};

  int status = 200;
  std::uint64_t sendStart = 0, sendLength = size;
  std::vector<ByteRange> ranges;
  std::unique_ptr<Multipart> multipart;
  if (!rangeHeader.empty()) {
    switch (parseRanges(rangeHeader, size, ranges)) {
      case RangeStatus::ok:
        break;
      case RangeStatus::ignored:
        ranges.clear();
        break;
      case RangeStatus::invalid:
        http::error(w, "invalid range", 416);
        return;
      case RangeStatus::noOverlap:
        if (size == 0) break;  // an empty content ignores the Range header
        h.set("Content-Range", "bytes */" + numberText(size));
        http::error(w, "invalid range: failed to overlap", 416);
        return;
    }
    std::uint64_t total = 0;
    for (const auto& br : ranges) total += br.length;
    if (total > size) ranges.clear();  // asking for more than all of it: send it whole
    mergeRanges(ranges);
  }
  if (ranges.size() == 1) {
    status = 206;
    sendStart = ranges[0].start;
    sendLength = ranges[0].length;
    h.set("Content-Range", contentRange(ranges[0], size));
  } else if (ranges.size() > 1) {
    status = 206;
    multipart = std::make_unique<Multipart>(std::move(ranges), size, h.value("Content-Type"));
    sendLength = multipart->length();
    h.set("Content-Type", "multipart/byteranges; boundary=" + multipart->boundary());
  }

  if (!h.has("Content-Encoding")) h.set("Content-Length", numberText(sendLength));
  w.writeHeader(status);
  if (r.method == "HEAD") return;

  // Once the header is out a failed write can only end the reply; the server drops the connection.
  if (multipart) {
    (void)content.writeParts(w, std::move(multipart));
  } else if (sendLength > 0) {
    (void)content.writeTo(w, sendStart, sendLength);
  }
}

bool notModified(const http::Request& r, const Headers& responseHeader, fs::Time modTime) {
  char date[http::kHttpDateSize];
  Validators v = validatorsOf(modTime, date);
  v.etag = responseHeader.value("ETag");
  return checkPreconditions(r, v) == Precondition::notModified;
}

// The same header as serveContent's 304: Content-Type, which comes before Last-Modified there, is
// removed by writeNotModified.
void replyNotModified(http::ResponseWriter& w, fs::Time modTime) {
  Headers& h = w.header();
  char date[http::kHttpDateSize];
  Validators v = validatorsOf(modTime, date);
  h.set("Accept-Ranges", "bytes");
  if (v.hasModTime) h.set("Last-Modified", v.lastModified);
  writeNotModified(w);
}

bool containsDotDot(std::string_view p) {
  while (true) {
    std::size_t sep = p.find_first_of("/\\");
    if (p.substr(0, sep) == "..") return true;
    if (sep == std::string_view::npos) return false;
    p.remove_prefix(sep + 1);
  }
}

void replyFileError(http::ResponseWriter& w, const Error& e) {
  switch (e.kind()) {
    case ErrorKind::notExist:
      http::error(w, "404 page not found", 404);
      return;
    case ErrorKind::permission:
      http::error(w, "403 Forbidden", 403);
      return;
    default:
      http::error(w, "500 Internal Server Error", 500);
      return;
  }
}

bool answerByPath(http::ResponseWriter& w, const http::Request& r) {
  if (containsDotDot(r.path)) {
    http::error(w, "invalid URL path", 400);
    return true;
  }
  if (r.path.ends_with("/index.html")) {
    std::string location = "./";
    if (!r.rawQuery.empty()) location.append("?").append(r.rawQuery);
    w.header().set("Location", location);
    w.writeHeader(301);
    return true;
  }
  return false;
}

}  // namespace dz::serve
