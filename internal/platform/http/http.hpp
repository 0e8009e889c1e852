// The HTTP types that handlers see. Nothing here depends on Asio or Beast, so the site and update
// logic compile without those headers.
#pragma once

#include "internal/platform/base/ascii.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dz::http {

// Header fields in insertion order; names compare without regard to ASCII case and keep the spelling
// they were first set with. The fields are packed into one string (each name and value after its
// length), so that a request of many small fields costs about its own size, not a pair of strings
// per field.
class Headers {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  class Iterator {
   public:
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(const char* p) : p_(p) {}
    Field operator*() const;
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& o) const { return p_ == o.p_; }

   private:
    friend class Headers;
    const char* p_ = nullptr;
  };
  struct Fields {
    Iterator b, e;
    Iterator begin() const { return b; }
    Iterator end() const { return e; }
    bool empty() const { return b == e; }
  };

  // First value of the field, if present.
  std::optional<std::string_view> get(std::string_view name) const;
  // First value, or "" when absent.
  std::string_view value(std::string_view name) const { return get(name).value_or(std::string_view{}); }
  bool has(std::string_view name) const { return get(name).has_value(); }

  // Replaces every value of the field by one value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // Removes every field; the storage of a large set goes back to the allocator.
  void clear();
  // Room for `bytes` of field names and values with their lengths, ahead of many add calls.
  void reserve(std::size_t bytes) { data_.reserve(bytes); }
  // Bytes of storage held, for tests of the memory a request costs.
  std::size_t capacity() const { return data_.capacity(); }

  // The fields in order, as views that stay valid until the next change.
  Fields fields() const { return {Iterator(data_.data()), Iterator(data_.data() + data_.size())}; }

 private:
  std::size_t compact(std::string_view name, bool keepFirst);
  bool inside(std::string_view s) const {
    return !s.empty() && !data_.empty() && std::less_equal<>()(data_.data(), s.data()) &&
           std::less<>()(s.data(), data_.data() + data_.size());
  }

  std::string data_;
};

using dz::equalsIgnoreCase;

// What a request needs from the connection it arrived on. The server implements it; requests built
// in tests without a server have none and behave as having an empty body and a live context.
class Connection {
 public:
  virtual ~Connection() = default;
  // Reads up to `n` bytes of the request body; 0 at its end.
  virtual Result<std::size_t> readBody(char* buf, std::size_t n) = 0;
  // The request's context: it ends when the client goes away or the server closes the connection.
  // The first call starts watching the connection.
  virtual Context context() = 0;
  // Makes the server close the connection after this reply and send "Connection: close".
  virtual void closeAfterReply() = 0;
};

struct Request {
  std::string method;
  std::string target;    // the request target exactly as received
  std::string path;      // the target's path, percent-decoded
  std::string rawQuery;  // the part after "?", as received; empty when there is none
  int versionMajor = 1;
  int versionMinor = 1;
  Headers headers;
  std::string host;        // the Host header (or the authority of an absolute-form target)
  std::string remoteAddr;  // the peer as "ip:port", an IPv6 address in brackets
  // When the server had the whole header: its one clock read for the request, so that a handler
  // timing the request need not read the clock at the start. Unset (the epoch) in requests built
  // without a server.
  std::chrono::steady_clock::time_point received{};
  Connection* connection = nullptr;

  Context context() const { return connection ? connection->context() : Context(); }

  // First value of the query parameter `name` (form-decoded), "" when absent.
  std::string queryValue(std::string_view name) const;
};

// Reads the whole request body when it holds at most `limit` bytes. A longer body fails with
// ErrorKind::tooLarge ("http: request body too large") and marks the connection to be closed after
// the reply, which then carries "Connection: close".
Result<std::string> readBody(Request& r, std::size_t limit);

// A body of file regions, each with text in front of it (a multipart reply's parts and their
// headers), made one piece at a time as it goes out, so that a reply of many parts holds one
// piece's text at a time rather than all of them.
class BodyParts {
 public:
  virtual ~BodyParts() = default;
  struct Piece {
    std::string_view text;  // sent first; valid until the next call of next()
    std::uint64_t offset = 0, length = 0;  // then `length` bytes of the file from `offset`
  };
  // The next piece; false after the last.
  virtual bool next(Piece& p) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& header() = 0;
  // Sends the status line and the header fields. Only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes, sending the header with status 200 first when that has not happened.
  virtual Result<void> write(std::string_view data) = 0;
  // Writes `length` bytes of the open file `fd` from `offset` as body bytes. The server's writer
  // sends them without copying them through user space.
  virtual Result<void> writeFile(int fd, std::uint64_t offset, std::uint64_t length);
  // Writes the pieces of `parts` as body bytes, their regions from the open file `fd`: the text
  // with write, the regions with writeFile. The server's writer sends the parts that end a reply of
  // a declared length as the socket takes them, after the handler has returned, as writeFile does
  // with a file that ends a reply (see replyPending).
  virtual Result<void> writeParts(int fd, std::unique_ptr<BodyParts> parts);
  // Sends everything written so far to the client (chunked framing when no length was set).
  virtual Result<void> flush();
  // Lifts the connection's write deadline for the rest of this reply.
  virtual Result<void> clearWriteDeadline();
  // Whether part of the reply is still to go out once the handler has returned: the end of a file
  // that the socket had no room for yet, which the server sends without holding the handler.
  virtual bool replyPending() const { return false; }
  // Runs `done` once that part has gone out or the reply has failed (at once when nothing is
  // pending); at most once per request.
  virtual void whenReplySent(std::function<void()> done) { done(); }

  // How far the reply got: the body bytes handed to the connection, the body's declared length
  // when it had one, and whether the reply was cut off before the end (the client went away, a
  // write timed out, the server closed the connection).
  struct Progress {
    std::uint64_t sent = 0;
    std::optional<std::uint64_t> length;
    bool cut = false;
  };
  virtual Progress progress() const { return {}; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The plain-text error reply: drops Content-Length, sets Content-Type "text/plain; charset=utf-8"
// and X-Content-Type-Options "nosniff", keeps every other header, body = message + "\n".
void error(ResponseWriter& w, std::string_view message, int status);

// "OK", "Not Found", ...; "" for codes without a name.
std::string_view statusText(int status);

// HTTP date in IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT" (years 0 to 9999).
inline constexpr std::size_t kHttpDateSize = 29;
std::string formatHttpDate(std::int64_t unixSeconds);
void formatHttpDate(std::int64_t unixSeconds, char out[kHttpDateSize]);
// Parses IMF-fixdate, RFC 850 and asctime forms; names of days and months in any ASCII case.
std::optional<std::int64_t> parseHttpDate(std::string_view s);

}  // namespace dz::http
