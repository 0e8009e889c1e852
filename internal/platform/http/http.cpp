/*
 * Stores header fields packed in one string and supplies request and reply helpers that need
 * nothing but the interfaces. Each field is a length and name followed by a length and value; the
 * adding code writes that layout and the iterator decodes it, so both must agree byte for byte.
 * Lookups scan from the front, and edits go through one in-place compaction that moves bytes and
 * so ends earlier views. The body and reply helpers loop over the virtual calls of Connection and
 * ResponseWriter and hand back the first failure, except the plain error reply, which drops the
 * result of its write.
 */
#include "internal/platform/http/http.hpp"

#include "internal/platform/base/hex.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unistd.h>

namespace dz::http {

namespace {

constexpr std::size_t kKeptHeaderBytes = 4096;  // storage kept by clear() for the next request

// Lengths are stored as LEB128: one byte below 128.
void putLength(std::string& out, std::size_t n) {
  // Low seven bits go first, the high bit meaning that more follow: 300 becomes 0xAC 0x02.
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// Reads one length and its bytes and leaves p just behind them. There is no end to check against,
// so p must stand at a length that putLength wrote.
std::string_view takeString(const char*& p) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    auto byte = static_cast<unsigned char>(*p++);
    n |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
  }
  std::string_view s(p, n);
  p += n;
  return s;
}

void putField(std::string& out, std::string_view name, std::string_view value) {
  putLength(out, name.size());
  out.append(name);
  putLength(out, value.size());
  out.append(value);
}

}  // namespace

Headers::Field Headers::Iterator::operator*() const {
  // Works on a copy of the position, so dereferencing does not advance the iterator. The name is
  // taken first because that moves p to the value.
  const char* p = p_;
  std::string_view name = takeString(p);
  return {name, takeString(p)};
}

Headers::Iterator& Headers::Iterator::operator++() {
  // Skips name and value together; stopping between them would make the next value read as a name.
  takeString(p_);
  takeString(p_);
  return *this;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields()) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

// Removes, in place, every field named `name` after the first `keepFirst` of them; returns the offset
// of the first one (npos when there is none). Kept fields only move towards the front, so the bytes
// are moved within the string and a request that changes its headers costs no allocation.
std::size_t Headers::compact(std::string_view name, bool keepFirst) {
  std::size_t first = std::string::npos, out = 0;
  const char* base = data_.data();
  for (Iterator it(base), end(base + data_.size()); it != end;) {
    const char* at = it.p_;
    const bool match = equalsIgnoreCase((*it).first, name);
    // Advances before any bytes move: the field's size is needed, and the move may overwrite its
    // old place. Since out never passes the field being read, unread fields stay intact.
    ++it;
    const auto from = static_cast<std::size_t>(at - base), size = static_cast<std::size_t>(it.p_ - at);
    if (match && first == std::string::npos) first = out;
    // With keepFirst, first equals out only at the first match; keeping it pushes out further, so
    // later matches are dropped.
    if (!match || (keepFirst && first == out)) {
      // Source and target may overlap when the gap is smaller than the field, which memcpy does
      // not allow.
      if (from != out) std::memmove(data_.data() + out, at, size);
      out += size;
    }
  }
  data_.resize(out);
  return first;
}

void Headers::set(std::string_view name, std::string_view value) {
  if (inside(name) || inside(value)) {
    // A view into the fields themselves would move under the edit: work from a copy.
    const std::string copy = std::string(name).append(value);
    set(std::string_view(copy).substr(0, name.size()), std::string_view(copy).substr(name.size()));
    return;
  }
  // From here on positions are kept as offsets, because the edits below may reallocate the string.
  const std::size_t at = compact(name, true);
  if (at == std::string::npos) {
    add(name, value);
    return;
  }
  // The first field keeps its place and its name's spelling; its value is replaced.
  const char* p = data_.data() + at;
  takeString(p);
  const auto valueAt = static_cast<std::size_t>(p - data_.data());
  takeString(p);
  // Covers the old length bytes as well as the value. Replacing "abc" by 200 bytes takes out 4
  // bytes and puts in 202, as the length then needs two.
  const auto oldSize = static_cast<std::size_t>(p - data_.data()) - valueAt;
  char prefix[10];  // LEB128 of a size_t: at most 10 bytes
  std::size_t n = value.size(), used = 0;
  for (; n >= 0x80; n >>= 7) prefix[used++] = static_cast<char>((n & 0x7f) | 0x80);
  prefix[used++] = static_cast<char>(n);
  data_.replace(valueAt, oldSize, prefix, used);
  data_.insert(valueAt + used, value);
}

void Headers::add(std::string_view name, std::string_view value) { putField(data_, name, value); }

void Headers::del(std::string_view name) {
  // Compaction would shift the very bytes the name is compared with, so the name is copied first.
  if (inside(name)) {
    del(std::string(name));
    return;
  }
  compact(name, false);
}

void Headers::clear() {
  if (data_.capacity() > kKeptHeaderBytes) {
    // The swap releases the storage, whereas clear() on a string normally keeps its capacity.
    std::string().swap(data_);
  } else {
    data_.clear();
  }
}

namespace {

// Form decoding of one query component; undecodable escapes make the pair unusable.
std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  if (!dz::percentDecode(s, out, true)) return std::nullopt;
  return out;
}

}  // namespace

std::string Request::queryValue(std::string_view name) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    // A pair holding a semicolon is skipped whole: in "a=1;b=2&a=3" the value of a is "3".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = formDecode(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto val = formDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // A value that cannot be decoded does not end the search; a later pair of the same name may
    // still answer.
    if (!val) continue;
    return *val;
  }
  return {};
}

Result<std::string> readBody(Request& r, std::size_t limit) {
  std::string body;
  if (!r.connection) return body;
  char buf[4096];
  for (;;) {
    auto n = r.connection->readBody(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return body;
    // Checked before appending, so the result never exceeds the limit; a body of exactly limit
    // bytes passes.
    if (body.size() + *n > limit) {
      // The rest of the body is still unread and would otherwise stand where the next request is
      // expected.
      r.connection->closeAfterReply();
      return Error("http: request body too large", ErrorKind::tooLarge);
    }
    body.append(buf, *n);
  }
}

Result<void> ResponseWriter::writeFile(int fd, std::uint64_t offset, std::uint64_t length) {
  std::array<char, 64 * 1024> buf;
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
    // Reads at an explicit offset, leaving the descriptor's own file position alone. A short read
    // is fine: the loop goes on from what arrived.
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", errno);
    }
    // The file ended before the promised length, so this is a failure and not a short success.
    if (n == 0) return failure("unexpected EOF");
    if (auto w = write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) return w.error();
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> ResponseWriter::writeParts(int fd, std::unique_ptr<BodyParts> parts) {
  BodyParts::Piece p;
  while (parts->next(p)) {
    // Text goes out before its region, and before the next call of next(), which ends the view.
    // Either half may be empty.
    if (!p.text.empty()) {
      if (auto w = write(p.text); !w) return w;
    }
    if (p.length > 0) {
      if (auto w = writeFile(fd, p.offset, p.length); !w) return w;
    }
  }
  return {};
}

Result<void> ResponseWriter::flush() { return failure("http: response writer cannot flush"); }

Result<void> ResponseWriter::clearWriteDeadline() { return failure("feature not supported"); }

void error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.header();
  // The headers must be settled before writeHeader sends them; a length set for another body would
  // not fit this message.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  (void)w.write(body);
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace dz::http
