#include "internal/platform/http/server.hpp"

#include "tests/support/recorder.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dz::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Longer than anything here takes on a loaded machine, short of a hang: bounds for "answered at
// all", never for "answered fast".
constexpr auto kHang = 5s;

// ---- a raw client: exact bytes out, a small response parser in ----

struct Response {
  std::string statusLine;
  int status = 0;
  // Kept in wire order with duplicates, so tests can check the order of fields as well as their
  // values.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Stays false when the status line is too short to parse or fewer bytes than Content-Length
  // came; a body that runs to the end of the connection counts as complete however it ended.
  bool complete = false;

  // The first field of that name wins. A missing field and an empty one both give an empty string;
  // has() tells them apart.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (equalsIgnoreCase(n, name)) return v;
    }
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& h : headers) {
      if (equalsIgnoreCase(h.first, name)) return true;
    }
    return false;
  }
};

class Client {
 public:
  explicit Client(const std::string& address, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Must come before connect, because the handshake settles the window scaling from this size. A
    // small buffer makes the server's sends stall after little data.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect: " << errno;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // May be called repeatedly: with fd_ at -1 the destructor does not close a descriptor number
  // that may meanwhile belong to another socket.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  void send(std::string_view s) {
    while (!s.empty()) {
      // MSG_NOSIGNAL makes a send on a closed connection return EPIPE instead of raising SIGPIPE.
      // The call may take only part of the data, hence the loop.
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "send failed: " << errno;
        return;
      }
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The local "ip:port" of the client's socket, as the server sees it as its peer.
  std::string localAddress() const {
    // The kernel picked the port during connect, so only the socket itself can tell it.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }

  // Reads more into the buffer; false at EOF, error or when the time is up.
  bool more(std::chrono::milliseconds timeout = 3000ms) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out leaves eof_ unset, which is how waitClosed tells a silent connection from a
    // closed one.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // An orderly close (0) and an error such as a reset (-1) both count as the end of the
    // connection.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  // Waits for the server to close the connection; true when it did so within `timeout` with no
  // further bytes. Leftover bytes are in `rest`.
  bool waitClosed(std::chrono::milliseconds timeout, std::string* rest = nullptr) {
    auto end = Clock::now() + timeout;
    while (!eof_ && Clock::now() < end) {
      // The cast rounds down, so with 0.4 ms left it gives 0 and poll would return at once, over
      // and over; the extra millisecond lets it sleep instead.
      more(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()) + 1ms);
    }
    if (rest) *rest = buf_;
    // A caller that passes `rest` judges the bytes itself, so only the close counts; otherwise
    // bytes left in the buffer, even from before this call, make the result false.
    return eof_ && (rest || buf_.empty());
  }

  // Returns what came up to the close, or up to the time-out; the result does not say which of the
  // two ended it.
  std::string readAll(std::chrono::milliseconds timeout = 3000ms) {
    std::string rest;
    waitClosed(timeout, &rest);
    // waitClosed only copies the buffer, so without this a later read would return the same bytes
    // again.
    buf_.clear();
    return rest;
  }

  // Exactly n bytes, or what came before `timeout` passed without a byte (a large body on a loaded
  // machine takes a while as a whole, but keeps coming).
  std::string take(std::size_t n, std::chrono::milliseconds timeout = 3000ms) {
    while (buf_.size() < n && more(timeout)) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // Takes one line off the buffer, without its CRLF. An empty result means either a blank line or
  // that no more bytes came; in the second case a partial line stays buffered.
  std::string line() {
    std::size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos) {
      if (!more()) return {};
    }
    std::string out = buf_.substr(0, eol);
    buf_.erase(0, eol + 2);
    return out;
  }

  // Reads one response. `noBody` for replies to HEAD.
  Response read(bool noBody = false) {
    Response r;
    r.statusLine = line();
    // Twelve characters are "HTTP/1.1 200", the least from which substr(9, 3) below can take all
    // three digits of the status.
    if (r.statusLine.size() < 12) return r;
    r.status = std::stoi(r.statusLine.substr(9, 3));
    // Ends at the blank line after the head, and also when the bytes stop coming, since line()
    // returns an empty string for both.
    for (std::string l = line(); !l.empty(); l = line()) {
      std::size_t colon = l.find(':');
      // Skips the colon and exactly one blank: in "Date: x" the colon is at 4 and the value starts
      // at 6. Further blanks stay in the value.
      r.headers.emplace_back(l.substr(0, colon), l.substr(colon + 2));
    }
    // These replies have no body whatever their fields say. Taking a HEAD reply's Content-Length
    // at its word would swallow the next reply or wait for bytes that never come.
    if (noBody || r.status < 200 || r.status == 204 || r.status == 304) {
      r.complete = true;
    } else if (r.has("Content-Length")) {
      std::size_t n = std::stoul(r.header("Content-Length"));
      r.body = take(n);
      r.complete = r.body.size() == n;
    } else if (r.header("Transfer-Encoding") == "chunked") {
      for (;;) {
        // Chunk sizes are hexadecimal: "10" announces 16 bytes. Size 0 marks the last chunk, which
        // a blank line follows when there are no trailers.
        std::size_t n = std::stoul(line(), nullptr, 16);
        if (n == 0) {
          r.complete = line().empty();
          break;
        }
        r.body += take(n);
        // Drops the CRLF behind the chunk's data, which the size does not count.
        line();
      }
    } else {
      // With neither a length nor chunks the body is delimited by the close, so this client cannot
      // be used for another request.
      r.body = readAll();
      r.complete = true;
    }
    return r;
  }

 private:
  int fd_ = -1;
  // Received but not yet consumed; more() appends at the end and the readers take from the front.
  std::string buf_;
  // Never reset, so once the end was seen waitClosed returns without polling again.
  bool eof_ = false;
};

// Probes whether the port still accepts. A refused connection is an answer here, whereas Client's
// constructor would record a test failure.
bool connects(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// ---- a server on 127.0.0.1 with a port of the system's choice ----

class TestServer {
 public:
  // The socket is listening before the constructor returns, so clients may connect at once: the
  // kernel queues them until the server accepts.
  TestServer(Handler h, ServerConfig cfg) {
    cfg.handler = std::move(h);
    server_ = std::make_unique<Server>(std::move(cfg));
    auto l = Listener::listen("127.0.0.1:0");
    if (!l) {
      ADD_FAILURE() << l.error().message();
      return;
    }
    // Read before the listener moves into the lambda; the port is known only after the bind.
    address_ = l->address();
    // launch::async forces a thread of its own. A deferred call would not run until somebody
    // waited for the future, and clients would hang. The lambda is mutable because it moves its
    // move-only listener on into serve.
    served_ = std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server_->serve(std::move(l)); });
  }
  ~TestServer() {
    // Comes before the wait, since serve returns only once the server is stopped.
    server_->close();
    // The future is invalid when listening failed or when served() already took the result;
    // waiting on it would then be undefined.
    if (served_.valid()) served_.wait();
  }

  const std::string& address() const { return address_; }
  Server& server() { return *server_; }
  // What serve returned; waits at most `timeout`.
  std::optional<Result<void>> served(std::chrono::milliseconds timeout = 2000ms) {
    // get() leaves the future invalid, so a test can collect the result only once; a call that
    // returned nullopt may be repeated.
    if (served_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return served_.get();
  }

 private:
  // Declared before served_ and so destroyed after it: the thread behind the future uses this
  // server.
  std::unique_ptr<Server> server_;
  std::string address_;
  std::future<Result<void>> served_;
};

class ServerTest : public testing::Test {
 protected:
  ServerConfig config() const { return ServerConfig{}; }
  // Short enough to wait out in a test. The header and idle limits (200 ms) lie well below the
  // read limit (400 ms), so a close before 400 ms shows that the read limit was not its cause.
  ServerConfig shortTimeouts() const {
    ServerConfig c = config();
    c.readHeaderTimeout = 200ms;
    c.readTimeout = 400ms;
    c.writeTimeout = 300ms;
    c.idleTimeout = 200ms;
    return c;
  }
};

// Answers every request alike, whatever its method or path. The handler owns the body, so the
// caller's string need not outlive the call.
Handler text(std::string body) {
  return [body = std::move(body)](ResponseWriter& w, Request&) { (void)w.write(body); };
}

// A one-shot signal between a handler and the test.
class Latch {
 public:
  // May be called once per latch, since a second set_value throws; a handler that opens one must
  // therefore run for a single request.
  void open() { p_.set_value(); }
  // Returns at once when the latch is already open. The time limit turns a missed signal into a
  // failed check rather than a hang.
  bool wait(std::chrono::milliseconds t = 3000ms) { return f_.wait_for(t) == std::future_status::ready; }

 private:
  std::promise<void> p_;
  // Made from p_, which must be declared first. A shared future can be waited on again after it
  // became ready.
  std::shared_future<void> f_ = p_.get_future().share();
};

// ---- requests ----

TEST_F(ServerTest, ParsesRequestsIntoRequestFields) {
  Request seen;
  TestServer s([&](ResponseWriter& w, Request& r) {
    seen = r;
    // The copy outlives the request, so it must not keep a pointer to the connection. The test
    // looks at it only after the reply, which is written once the copy is made.
    seen.connection = nullptr;
    (void)w.write("ok");
  }, config());
  struct Case {
    std::string line, path, rawQuery, host;
  };
  // The path is decoded, so %20 becomes a blank and %2F a slash, while %41 in the query stays as
  // sent. The authority of an absolute target takes precedence over the Host field, and "*" passes
  // through as the path.
  const Case cases[] = {
      {"GET /docs/a%20b/c?x=1&y=%41 HTTP/1.1", "/docs/a b/c", "x=1&y=%41", "example.test:1"},
      {"GET /a%2Fb HTTP/1.1", "/a/b", "", "example.test:1"},
      {"GET http://other.test:9/p?q HTTP/1.1", "/p", "q", "other.test:9"},
      {"OPTIONS * HTTP/1.1", "*", "", "example.test:1"},
  };
  Client c(s.address());
  for (const auto& tc : cases) {
    c.send(tc.line + "\r\nHost: example.test:1\r\nX-Two: a\r\nx-two: b\r\n\r\n");
    Response r = c.read();
    ASSERT_EQ(r.status, 200) << tc.line;
    // The target lies between the first and the last blank: in "GET /a%2Fb HTTP/1.1" they are at 3
    // and 10, so 10 - 3 - 1 = 6 characters are taken from index 4.
    EXPECT_EQ(seen.target, tc.line.substr(tc.line.find(' ') + 1, tc.line.rfind(' ') - tc.line.find(' ') - 1));
    EXPECT_EQ(seen.path, tc.path);
    EXPECT_EQ(seen.rawQuery, tc.rawQuery);
    EXPECT_EQ(seen.host, tc.host);
    EXPECT_EQ(seen.remoteAddr, c.localAddress());
    EXPECT_EQ(seen.versionMajor, 1);
    EXPECT_EQ(seen.versionMinor, 1);
    // The two fields were sent as X-Two and x-two: names match without regard to case and the
    // values keep their order.
    EXPECT_EQ(fieldValues(seen.headers, "X-Two"), (std::vector<std::string_view>{"a", "b"}));
  }
  EXPECT_EQ(seen.method, "OPTIONS");
}

TEST_F(ServerTest, RejectsMalformedRequestsBeforeAnyHandler) {
  std::atomic<int> calls{0};
  ServerConfig cfg = config();
  // The 8000-byte field of the 431 case exceeds this, while the other requests stay far below it.
  cfg.maxHeaderBytes = 4096;
  TestServer s([&](ResponseWriter& w, Request&) { ++calls, (void)w.write("x"); }, cfg);
  struct Case {
    std::string request;
    std::string reply;  // status line and body
  };
  // Mostly one broken rule per request: bad escapes, a parenthesis in the method, a field without
  // a colon, and so on. A missing Host is an error for HTTP/1.1 only; the HTTP/1.0 test below
  // sends none.
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request"},
      {"GET /a%2 HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request"},
      {"G(T / HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", "431 Request Header Fields Too Large"},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", "505 HTTP Version Not Supported"},
      {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", "501 Not Implemented"},
  };
  for (const auto& tc : cases) {
    // A new connection for each case, because the server closes after such a reply.
    Client c(s.address());
    c.send(tc.request);
    // The status line has only the part before a colon, the body the whole text: "400 Bad Request:
    // missing required Host header" gives "400 Bad Request". Without a colon, find returns npos
    // and substr keeps everything.
    std::string text = tc.reply.substr(0, tc.reply.find(':'));
    // Compares every byte up to the close, so an additional field or anything after the body would
    // fail too.
    EXPECT_EQ(c.readAll(), "HTTP/1.1 " + text +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + tc.reply)
        << tc.request.substr(0, 40);
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(ServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  TestServer s([](ResponseWriter& w, Request& r) { (void)w.write(r.path); }, config());
  Client c(s.address());
  // All three go out in one send. The extra CRLF before the third is an empty line between
  // requests, which the server has to skip.
  c.send("GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n\r\nGET /three HTTP/1.1\r\nHost: h\r\n\r\n");
  for (const char* path : {"/one", "/two", "/three"}) {
    Response r = c.read();
    EXPECT_EQ(r.body, path);
    // Staying open is the default in HTTP/1.1, so a kept connection is not announced.
    EXPECT_FALSE(r.has("Connection"));
  }
  c.send("GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  Response r = c.read();
  EXPECT_EQ(r.body, "/last");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(c.waitClosed(2000ms));
}

TEST_F(ServerTest, FollowsHttp10ConnectionRules) {
  TestServer s([](ResponseWriter& w, Request& r) {
    // 10000 bytes without a declared length are sent before their total is known; the test of
    // reply framing below sees such a body chunked for HTTP/1.1.
    if (r.path == "/big") {
      (void)w.write(std::string(10000, 'b'));
    } else {
      (void)w.write("small");
    }
  }, config());
  {
    Client c(s.address());
    c.send("GET / HTTP/1.0\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(r.body, "small");
    // HTTP/1.0 closes by default; the connection stays open only when the client asks for it, as
    // in the next block.
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.waitClosed(2000ms));
  }
  {
    Client c(s.address());
    c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(r.header("Connection"), "keep-alive");
    // The handler declared nothing: a reply this short is held back until it is complete, and the
    // server counts the 5 bytes of "small".
    EXPECT_EQ(r.header("Content-Length"), "5");
    // A body of unknown length ends with the connection, so keep-alive ends too.
    c.send("GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    r = c.read();
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_FALSE(r.has("Content-Length"));
    // HTTP/1.0 has no chunked coding, which leaves the close as the only end mark; read() then
    // takes its readAll branch.
    EXPECT_FALSE(r.has("Transfer-Encoding"));
    EXPECT_EQ(r.body.size(), 10000u);
  }
}

// ---- replies ----

// CR and LF in a handler's field names or values become blanks wherever they fall (the writer
// looks at eight bytes at a time): no field or reply can be injected.
TEST_F(ServerTest, LineBreaksInFieldsBecomeBlanks) {
  // The breaks sit around eight-byte borders: in X-Word-Edge the LF is at index 7, the last byte
  // of the first eight, and the CR at 16, the first byte of the third eight. X-Plain is exactly
  // two words with nothing to replace.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"X-Start", "\r\nX-Injected: 1"},
      {"X-Word-Edge", "1234567\n89abcdef\r"},
      {"X-Long", std::string(40, 'v') + "\r\n\r\nHTTP/1.1 200 OK"},
      {"X-Plain", "0123456789abcdef"},
      {"X-Na\nme", "v"},
  };
  TestServer s([&](ResponseWriter& w, Request&) {
    for (const auto& [n, v] : fields) w.header().set(n, v);
    (void)w.write("ok");
  }, config());
  Client c(s.address());
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  Response r = c.read();
  EXPECT_EQ(r.body, "ok");
  // Had the line break survived, the parser would have found this as a field of its own.
  EXPECT_EQ(r.header("X-Injected"), "");
  // CR and LF each become one blank. The blank after the colon is skipped by read(), so two are
  // left.
  EXPECT_EQ(r.header("X-Start"), "  X-Injected: 1");
  EXPECT_EQ(r.header("X-Word-Edge"), "1234567 89abcdef ");
  EXPECT_EQ(r.header("X-Long"), std::string(40, 'v') + "    HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("X-Plain"), "0123456789abcdef");
  EXPECT_EQ(r.header("X-Na me"), "v");
}

TEST_F(ServerTest, FramesRepliesByWhatTheHandlerWrote) {
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.path == "/empty") return;
    if (r.path == "/big") {
      // Each write has its own letter, 'a' to 'j', so a lost or swapped part would show in the
      // body.
      for (int i = 0; i < 10; ++i) (void)w.write(std::string(1000, static_cast<char>('a' + i)));
    } else if (r.path == "/declared") {
      w.header().set("Content-Length", "10000");
      (void)w.write(std::string(10000, 'd'));
    } else if (r.path == "/nocontent") {
      w.writeHeader(204);
      // A 204 reply cannot have a body, so the write is refused. The next reply on the same
      // connection shows that no byte slipped out.
      EXPECT_FALSE(w.write("x"));
    } else if (r.path == "/notmodified") {
      w.header().set("ETag", "\"e\"");
      w.writeHeader(304);
    } else if (r.path == "/early") {
      w.header().set("Link", "</s.css>; rel=preload");
      w.writeHeader(103);  // informational: the final status is still to come
      // The fields set for the 103 would otherwise be sent again with the final reply.
      w.header().del("Link");
      (void)w.write("after");
    } else if (r.path == "/over") {
      w.header().set("Content-Length", "3");
      EXPECT_TRUE(w.write("abc"));
      // The fourth byte of a declared three. It is refused, so the body stays "abc" and the
      // connection still serves the next request.
      auto e = w.write("d");
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().message(), "http: wrote more than the declared Content-Length");
    } else {
      w.header().set("X-First", "1");
      w.header().set("Content-Type", "text/x-test");
      (void)w.write("hello");
      w.writeHeader(500);  // too late: ignored
    }
  }, config());
  Client c(s.address());
  // All the requests share one connection, so a reply framed wrongly also spoils the one after it.
  auto get = [&](const std::string& path, bool head = false) {
    c.send((head ? "HEAD " : "GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    return c.read(head);
  };

  Response r = get("/");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  // The two fields of the handler plus Content-Length and Date from the server.
  ASSERT_GE(r.headers.size(), 4u);
  EXPECT_EQ(r.headers[0].first, "X-First");  // handler fields first, in the order set
  EXPECT_EQ(r.headers[1].first, "Content-Type");
  EXPECT_EQ(r.header("Content-Length"), "5");
  EXPECT_EQ(r.body, "hello");
  auto date = parseHttpDate(r.header("Date"));
  ASSERT_TRUE(date.has_value());
  // Allows for the seconds that may pass between the reply and this check.
  EXPECT_LE(std::abs(*date - static_cast<std::int64_t>(std::time(nullptr))), 2);

  r = get("/empty");
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_TRUE(r.has("Date"));

  r = get("/big");
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r.has("Content-Length"));
  ASSERT_EQ(r.body.size(), 10000u);
  EXPECT_EQ(r.body.substr(9000), std::string(1000, 'j'));

  r = get("/declared");
  EXPECT_EQ(r.header("Content-Length"), "10000");
  EXPECT_FALSE(r.has("Transfer-Encoding"));
  EXPECT_EQ(r.body, std::string(10000, 'd'));

  r = get("/nocontent");
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(r.has("Content-Length"));
  r = get("/notmodified");
  EXPECT_EQ(r.status, 304);
  EXPECT_FALSE(r.has("Content-Length"));
  EXPECT_EQ(r.header("ETag"), "\"e\"");

  r = get("/over");
  EXPECT_EQ(r.body, "abc");

  r = get("/early");
  // The reply has no reason phrase, but the blank before it stays.
  EXPECT_EQ(r.statusLine, "HTTP/1.1 103 ");
  EXPECT_EQ(r.header("Link"), "</s.css>; rel=preload");
  // The same request gets a second head: read() returned after the 103, which has no body.
  r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.has("Link"));
  EXPECT_EQ(r.body, "after");

  // HEAD: the head a GET would get, no body bytes (the next reply must parse cleanly).
  r = get("/", true);
  EXPECT_EQ(r.header("Content-Length"), "5");
  r = get("/big", true);
  // Here the head differs from a GET's, which is chunked: the expected length is the total of ten
  // writes of 1000 bytes.
  EXPECT_EQ(r.header("Content-Length"), "10000");
  EXPECT_FALSE(r.has("Transfer-Encoding"));
  r = get("/declared", true);
  EXPECT_EQ(r.header("Content-Length"), "10000");
  r = get("/empty", true);
  EXPECT_EQ(r.header("Content-Length"), "0");
  r = get("/");
  EXPECT_EQ(r.body, "hello");
}

TEST_F(ServerTest, KeepsAHandlerDateAndSendsFilesFromDescriptors) {
  char path[] = "/tmp/dz_http_test_XXXXXX";
  // The name is unlinked right after the file is made; the open descriptor keeps the data alive
  // and nothing stays behind in /tmp.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  std::string content;
  // Running numbers, "0,1,2,...", so that a wrong offset or a missing piece changes the text.
  for (int i = 0; content.size() < 300000; ++i) content += std::to_string(i) + ",";
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));

  TestServer s([&](ResponseWriter& w, Request& r) {
    w.header().set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
    if (r.path == "/declared") w.header().set("Content-Length", std::to_string(content.size() - 10));
    std::uint64_t len = r.path == "/small" ? 100 : content.size() - 10;
    (void)w.write("");
    // Starts at offset 10, so a length of size - 10 ends exactly at the end of the file.
    EXPECT_TRUE(w.writeFile(fd, 10, len));
  }, config());
  Client c(s.address());
  // Three framings: a declared length, a large body of unknown length, and 100 bytes, which are
  // few enough to go out without chunks.
  for (const char* p : {"/declared", "/chunked", "/small"}) {
    c.send(std::string("GET ") + p + " HTTP/1.1\r\nHost: h\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(r.header("Date"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(r.body, content.substr(10, std::string_view(p) == "/small" ? 100 : content.size() - 10)) << p;
    EXPECT_EQ(r.header("Transfer-Encoding"), std::string_view(p) == "/chunked" ? "chunked" : "") << p;
  }
  ::close(fd);
}

TEST_F(ServerTest, FlushDeliversEachPartWhenItIsFlushed) {
  Latch firstSeen;
  TestServer s([&](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "application/x-ndjson");
    (void)w.write("{\"phase\":\"one\"}\n");
    EXPECT_TRUE(w.flush());
    // Holds the handler until the client has seen the first part, so neither the second write nor
    // the handler's return can have pushed it out.
    EXPECT_TRUE(firstSeen.wait());
    (void)w.write("{\"phase\":\"two\"}\n");
    EXPECT_TRUE(w.flush());
  }, config());
  Client c(s.address());
  c.send("POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(c.line(), "HTTP/1.1 200 OK");
  for (std::string l = c.line(); !l.empty(); l = c.line()) {
    EXPECT_NE(l, "Content-Length: 0");
    if (l.starts_with("Transfer-Encoding")) {
      EXPECT_EQ(l, "Transfer-Encoding: chunked");
    }
  }
  // Hexadecimal for 16: fifteen characters of JSON and a line feed.
  EXPECT_EQ(c.line(), "10");
  // line() splits at CRLF only, so the line feed of the data stays in the result.
  EXPECT_EQ(c.line(), "{\"phase\":\"one\"}\n");
  firstSeen.open();
  EXPECT_EQ(c.line(), "10");
  EXPECT_EQ(c.line(), "{\"phase\":\"two\"}\n");
  EXPECT_EQ(c.line(), "0");
  EXPECT_EQ(c.line(), "");
}

// ---- request bodies ----

TEST_F(ServerTest, ReadsBodiesAndClosesAfterAnOverLimitOne) {
  TestServer s([](ResponseWriter& w, Request& r) {
    // The limit is 64 bytes except for /big, which may take 1 MiB.
    auto body = readBody(r, r.path == "/big" ? 1 << 20 : 64);
    if (!body) {
      EXPECT_EQ(body.error().kind(), ErrorKind::tooLarge);
      error(w, "Invalid language", 400);
      return;
    }
    (void)w.write("got:" + *body);
  }, config());
  Client c(s.address());
  c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nde-CH");
  EXPECT_EQ(c.read().body, "got:de-CH");
  // Two chunks of 2 and 3 bytes, "fr" and "-CA", which the handler must see as one body.
  c.send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nfr\r\n3\r\n-CA\r\n0\r\n\r\n");
  EXPECT_EQ(c.read().body, "got:fr-CA");
  // Bodies that arrive in pieces, larger than the read buffer.
  std::string big(100000, 'q');
  c.send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + big.substr(0, 30000));
  // Lets the server consume the first piece before the rest arrives; sent back to back, the two
  // might be read together.
  std::this_thread::sleep_for(20ms);
  c.send(big.substr(30000));
  EXPECT_EQ(c.read().body, "got:" + big);
  // 4e20 is hexadecimal for 20000: one half of the chunk comes now and the other after the pause.
  // The three-byte chunk behind it has an extension, and a trailer ends the body; the handler must
  // see neither.
  c.send("POST /big HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4e20\r\n" + big.substr(0, 10000));
  std::this_thread::sleep_for(20ms);
  c.send(big.substr(0, 10000) + "\r\n3;ext=1\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_EQ(c.read().body, "got:" + big.substr(0, 20000) + "abc");
  // One byte over the limit of 64.
  c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'x'));
  Response r = c.read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(r.body, "Invalid language\n");
  EXPECT_TRUE(c.waitClosed(2000ms));
}

TEST_F(ServerTest, SendsContinueWhenTheHandlerFirstReadsTheBody) {
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.path == "/ignore") return (void)w.write("ignored");
    auto body = readBody(r, 1024);
    (void)w.write(body ? *body : "error");
  }, config());
  Client c(s.address());
  c.send("PUT /read HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // The interim reply is exactly 25 bytes: 21 characters and two CRLFs. The body is sent only
  // afterwards, so a server that waited for it first would fail here.
  EXPECT_EQ(c.take(25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("body");
  EXPECT_EQ(c.read().body, "body");
  // A handler that never reads: no 100, and the connection cannot be reused.
  c.send("PUT /ignore HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // read() would return a 100 as a reply of its own, so this also shows that the final status came
  // first.
  Response r = c.read();
  EXPECT_EQ(r.body, "ignored");
  EXPECT_EQ(r.header("Connection"), "close");
}

TEST_F(ServerTest, DiscardsASmallUnreadBodyButClosesOnALargeOne) {
  TestServer s(text("ok"), config());
  Client c(s.address());
  c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'z'));
  // The handler left the 1000 bytes unread. The server has to get past them to find the next
  // request, and the absent field shows that it means to.
  EXPECT_FALSE(c.read().has("Connection"));
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().body, "ok");
  // Announces 10,000,000 bytes but sends only 307,200, so a server that insisted on reading the
  // rest would wait for bytes that never come.
  c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\n" + std::string(300 * 1024, 'z'));
  Response r = c.read();
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.header("Connection"), "close");
}

// ---- time-outs ----

// Each server has one short time-out and the others far beyond kHang, so that a close within kHang
// is that time-out's doing; the clock starts before the connection, so no close comes before it.
TEST_F(ServerTest, ReadHeaderAndIdleTimeoutsCloseWithoutReply) {
  constexpr auto kShort = 200ms, kLong = 60'000ms;
  {
    ServerConfig cfg = config();
    cfg.readHeaderTimeout = kShort;
    cfg.readTimeout = cfg.writeTimeout = cfg.idleTimeout = kLong;
    TestServer s(text("ok"), cfg);
    auto start = Clock::now();
    Client c(s.address());
    c.send("GET / HTTP/1.1\r\nHost:");
    EXPECT_TRUE(c.waitClosed(kHang));
    EXPECT_GE(Clock::now() - start, kShort);
    Client silent(s.address());  // no byte at all
    EXPECT_TRUE(silent.waitClosed(kHang));
  }
  {
    ServerConfig cfg = config();
    cfg.idleTimeout = kShort;
    cfg.readHeaderTimeout = cfg.readTimeout = cfg.writeTimeout = kLong;
    TestServer s(text("ok"), cfg);
    Client c(s.address());
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto start = Clock::now();  // before the reply, which starts the idle wait
    EXPECT_EQ(c.read().body, "ok");
    EXPECT_TRUE(c.waitClosed(kHang));
    EXPECT_GE(Clock::now() - start, kShort);
  }
}

TEST_F(ServerTest, WriteTimeoutStopsAStalledClientUnlessCleared) {
  std::promise<Result<void>> outcome;
  std::promise<Result<void>> lateOutcome;
  Latch slowDone;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/late") {
          // The deadline passes while the handler works: even a small write then fails.
          std::this_thread::sleep_for(500ms);
          (void)w.write("too late");
          // The write before it may only have been buffered; the flush has to report the deadline,
          // which was 300 ms against 500 ms of work.
          lateOutcome.set_value(w.flush());
          return;
        }
        if (r.path == "/slow") {
          EXPECT_TRUE(w.clearWriteDeadline());
          std::this_thread::sleep_for(500ms);  // longer than the write time-out
          (void)w.write("late but fine");
          return;
        }
        std::string block(1 << 20, 'x');
        Result<void> res;
        // Up to 200 MiB, far more than the socket buffers hold, so a client that does not read is
        // certain to stall it. The first failed write ends the loop.
        for (int i = 0; i < 200 && res; ++i) res = w.write(block);
        outcome.set_value(res);
      },
      shortTimeouts());
  {
    // A small receive buffer and no read until the server has given up.
    Client c(s.address(), 4096);
    c.send("GET /flood HTTP/1.1\r\nHost: h\r\n\r\n");
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(3000ms), std::future_status::ready);
    Result<void> res = f.get();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), ErrorKind::deadline);
  }
  {
    Client late(s.address());
    late.send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
    auto f = lateOutcome.get_future();
    ASSERT_EQ(f.wait_for(3000ms), std::future_status::ready);
    Result<void> res = f.get();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), ErrorKind::deadline);
  }
  Client c(s.address());
  c.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().body, "late but fine");
}

// ---- contexts and stopping ----

TEST_F(ServerTest, CancelsTheRequestContextWhenTheClientLeaves) {
  Latch started;
  std::promise<std::optional<Error>> ended;
  TestServer s([&](ResponseWriter&, Request& r) {
    Context ctx = r.context();
    started.open();
    // Without this limit a cancellation that never came would hang the test instead of failing it.
    auto until = Clock::now() + 3s;
    while (!ctx.done() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ended.set_value(ctx.err());
  }, config());
  Client c(s.address());
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The client may leave only once the handler runs; otherwise there might be no request to
  // cancel.
  ASSERT_TRUE(started.wait());
  c.close();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(2000ms), std::future_status::ready);
  auto err = f.get();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), ErrorKind::canceled);
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  Latch inHandler;
  std::atomic<bool> slowDone{false};
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      inHandler.open();
      std::this_thread::sleep_for(500ms);
    }
    (void)w.write("done");
    if (r.path == "/slow") slowDone = true;
  }, config());
  Client idle(s.address());
  idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.read().body, "done");
  Client fresh(s.address());
  Client busy(s.address());
  busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(inHandler.wait());

  auto shut = std::async(std::launch::async, [&] {
    Result<void> res = s.server().shutdown(2 * kHang);
    EXPECT_TRUE(slowDone) << "shutdown returned before the busy request ended";
    return res;
  });
  auto served = s.served();
  ASSERT_TRUE(served.has_value());
  ASSERT_FALSE(*served);
  EXPECT_EQ(served->error().kind(), ErrorKind::serverClosed);
  EXPECT_EQ(served->error().message(), "http: Server closed");
  EXPECT_TRUE(idle.waitClosed(kHang));
  EXPECT_TRUE(fresh.waitClosed(kHang));

  Response r = busy.read();
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(shut.get());
  EXPECT_FALSE(connects(s.address()));  // the listener is closed
  auto again = s.server().listenAndServe();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::serverClosed);
}

TEST_F(ServerTest, ShutdownGivesUpAtItsDeadline) {
  Latch inHandler, release;
  TestServer s([&](ResponseWriter& w, Request&) {
    inHandler.open();
    release.wait();
    (void)w.write("x");
  }, config());
  Client c(s.address());
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(inHandler.wait());
  // 100 ms is far less than the handler waits, so the request is still active when the deadline
  // passes.
  auto res = s.server().shutdown(100ms);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "context deadline exceeded");
  EXPECT_EQ(res.error().kind(), ErrorKind::deadline);
  // Lets the handler return now rather than at the latch's own limit of 3 s.
  release.open();
}

// close() does not wait for running handlers: the one here, once cancelled, waits on until the test
// lets it go, which the test does only after close() has returned.
TEST_F(ServerTest, CloseIsImmediateAndCancelsRunningRequests) {
  Latch inHandler, cancelled, release;
  std::atomic<bool> finished{false};
  TestServer s([&](ResponseWriter&, Request& r) {
    Context ctx = r.context();
    inHandler.open();
    auto until = Clock::now() + 3s;
    while (!ctx.done() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    if (ctx.done()) cancelled.open();
    release.wait(kHang);
    finished = true;
  }, config());
  Client busy(s.address()), idle(s.address());
  busy.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(inHandler.wait());
  s.server().close();
  EXPECT_FALSE(finished) << "close waited for the handler";
  release.open();
  auto served = s.served();
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->error().kind(), ErrorKind::serverClosed);
  EXPECT_TRUE(idle.waitClosed(kHang));
  std::string rest;
  EXPECT_TRUE(busy.waitClosed(kHang, &rest));
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(cancelled.wait(kHang));
}

// Every handler blocks until all of them have started: each needs its own thread. A handler that
// waits in vain for kHang says so in its reply, and the others then stop waiting.
TEST_F(ServerTest, ServesManyConnectionsAtOnce) {
  constexpr int kConns = 40;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool gaveUp = false;
  TestServer s([&](ResponseWriter& w, Request& r) {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    if (!cv.wait_for(lock, kHang, [&] { return started == kConns || gaveUp; })) gaveUp = true;
    const bool together = started == kConns;
    lock.unlock();
    (void)w.write(r.path + (together ? "" : " alone"));
  }, config());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConns; ++i) {
    clients.push_back(std::make_unique<Client>(s.address()));
    clients.back()->send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  for (int i = 0; i < kConns; ++i) {
    EXPECT_EQ(clients[static_cast<std::size_t>(i)]->read().body, "/" + std::to_string(i));
  }
}

// ---- what connections cost ----

// Bytes the allocator has handed out and not got back.
std::size_t liveHeapBytes() {
  // uordblks counts the bytes in use inside the allocator's arenas, hblkhd those in blocks mapped
  // separately, as large allocations are.
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST_F(ServerTest, ARequestOfManyFieldsCostsAboutItsSizeAndNothingAfterIt) {
  if (liveHeapBytes() == 0) GTEST_SKIP() << "the allocator does not report its use (sanitizer build)";
  std::atomic<std::size_t> during{0};
  TestServer s([&](ResponseWriter& w, Request&) {
    // Sampled inside the handler, while the request and its fields are still held.
    during = liveHeapBytes();
    (void)w.write("ok");
  }, config());
  // 50 000 empty fields: 200 kB of header, well under the limit.
  std::string request = "GET / HTTP/1.1\r\nHost: h\r\n";
  // Four bytes each, 200,000 in all, against a default limit of 1 << 20 = 1,048,576.
  for (int i = 0; i < 50'000; ++i) request += "X:\r\n";
  request += "\r\n";
  constexpr int kClients = 10;
  std::vector<std::unique_ptr<Client>> kept;
  kept.push_back(std::make_unique<Client>(s.address()));  // a connection object exists already
  kept.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(kept.back()->read().status, 200);
  const std::size_t base = liveHeapBytes();
  std::size_t worst = 0;
  for (int i = 0; i < kClients; ++i) {
    // Taken anew for each client, so what earlier connections keep is not charged to this one.
    std::size_t before = liveHeapBytes();
    kept.push_back(std::make_unique<Client>(s.address()));
    kept.back()->send(request);
    ASSERT_EQ(kept.back()->read().status, 200);
    // Computed before the next request, whose handler overwrites `during`. The comparison keeps
    // the unsigned difference from wrapping when the heap has shrunk.
    worst = std::max(worst, during.load() > before ? during.load() - before : 0);
    // The server lets go of the request after its reply has gone out; the reply to a second
    // request on the connection shows that it has.
    kept.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(kept.back()->read().status, 200);
  }
  // While the handler runs the request holds its fields (the read buffer has shrunk back).
  EXPECT_LE(worst, request.size() * 2) << "a request of " << request.size() << " bytes";
  // Once answered, a kept-alive connection holds its small buffers only.
  std::size_t after = liveHeapBytes();
  // Ten connections may keep 10 x 48 KiB = 491,520 bytes, client objects included. Holding on to
  // ten requests of 200 kB would come to about 2 MB.
  EXPECT_LE(after > base ? after - base : 0, kClients * std::size_t{48 * 1024});
}

// ---- nothing that blocks one connection delays the others ----

// How long a small request takes on a new connection.
Clock::duration smallRequest(const std::string& address) {
  // The clock starts before the connect, so a slow accept counts as well. Servers measured with
  // this must answer /small with "small".
  auto start = Clock::now();
  Client c(address);
  c.send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().body, "small");
  return Clock::now() - start;
}

std::size_t threadCount() {
  std::size_t n = 0;
  // Linux lists one directory per thread here, so the threads of the test itself are counted too.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// Connections opened at once spread over the loops, whichever loop accepts them: each keeps being
// served by one thread, and no thread serves many more than its share. A loop preempted in a
// session on a busy machine may be handed to another thread, which then serves its connections: such
// an attempt shows nothing, and the test makes another, with new connections.
TEST_F(ServerTest, ConnectionsOpenedAtOnceSpreadOverTheLoops) {
  constexpr int kLoops = 4, kConns = 32, kAttempts = 5;
  ServerConfig cfg = config();
  cfg.eventLoops = kLoops;
  std::mutex mu;
  std::map<std::string, std::set<std::thread::id>> threadsOf;  // by connection
  TestServer s([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      threadsOf[r.path].insert(std::this_thread::get_id());
    }
    w.write("small");
  }, cfg);
  smallRequest(s.address());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    {
      std::lock_guard lock(mu);
      threadsOf.clear();
    }
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kConns; ++i) clients.push_back(std::make_unique<Client>(s.address()));
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < kConns; ++i) clients[i]->send("GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
      for (auto& c : clients) ASSERT_EQ(c->read().status, 200);
    }
    std::map<std::thread::id, int> connsOf;
    std::lock_guard lock(mu);
    ASSERT_EQ(threadsOf.size(), std::size_t{kConns});
    bool handedOff = false;
    for (const auto& [path, threads] : threadsOf) {
      handedOff = handedOff || threads.size() > 1;
      ++connsOf[*threads.begin()];
    }
    if (handedOff) continue;
    EXPECT_EQ(connsOf.size(), std::size_t{kLoops});
    for (const auto& [thread, n] : connsOf) EXPECT_LE(n, kConns / kLoops + 3);
    return;
  }
  ADD_FAILURE() << "in each of " << kAttempts << " attempts a connection was served by several threads";
}

// A loop polls a little before it sleeps after serving; once the clients are quiet, however many
// keep their connections open, the loops sleep: a stretch comes in which the threads that served
// take no CPU time at all. A loop that keeps polling never has such a stretch, however long the
// wait; on a busy machine the polls may take a while to end, so the wait is long.
TEST_F(ServerTest, AQuietServerTakesNoCpuTime) {
  ServerConfig cfg = config();
  cfg.eventLoops = 4;
  std::mutex mu;
  std::map<std::thread::id, clockid_t> clocks;  // of the threads that ran the handler
  TestServer s([&](ResponseWriter& w, Request&) {
    clockid_t id{};
    if (::pthread_getcpuclockid(::pthread_self(), &id) == 0) {
      std::lock_guard lock(mu);
      clocks.emplace(std::this_thread::get_id(), id);
    }
    (void)w.write("small");
  }, cfg);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 16; ++i) clients.push_back(std::make_unique<Client>(s.address()));
  for (int round = 0; round < 20; ++round) {
    for (auto& c : clients) c->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    for (auto& c : clients) ASSERT_EQ(c->read().status, 200);
  }
  std::lock_guard lock(mu);
  ASSERT_FALSE(clocks.empty());
  auto cpu = [&] {
    std::vector<std::int64_t> ns;
    for (const auto& [thread, id] : clocks) {
      timespec t{};
      ns.push_back(::clock_gettime(id, &t) == 0 ? std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec : -1);
    }
    return ns;
  };
  bool slept = false;
  for (auto until = Clock::now() + 20s; !slept && Clock::now() < until;) {
    auto before = cpu();
    std::this_thread::sleep_for(500ms);
    slept = cpu() == before;
  }
  EXPECT_TRUE(slept) << "the loops keep running while nothing comes";
}

TEST_F(ServerTest, LingeringAfterMalformedRequestsTakesNoThreads) {
  ServerConfig cfg = config();
  cfg.eventLoops = 2;
  TestServer s(text("small"), cfg);
  smallRequest(s.address());  // the loops' threads are up
  const std::size_t before = threadCount();
  constexpr std::size_t kClients = 100;
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(s.address()));
    // A malformed request with more bytes behind it: the server lingers before it closes.
    clients.back()->send("GET /\x01 HTTP/1.1\r\nHost: h\r\n\r\ntrailing bytes");
  }
  // The reply ends with the server's half-close; the server lingers on for up to half a second.
  for (auto& c : clients) EXPECT_EQ(c->read().status, 400);
  // A thread per lingering connection would be a hundred; a loop handed off while preempted on a
  // busy machine adds one now and then.
  EXPECT_LT(threadCount(), before + kClients / 2);
  EXPECT_LT(smallRequest(s.address()), kHang);
}

// Caps the threads of this process at `extra` more than it runs now, with a pids control group
// (where the system lets the test make one); undone when it goes.
class ThreadCap {
 public:
  explicit ThreadCap(std::size_t extra) {
    const std::filesystem::path root = "/sys/fs/cgroup/pids";
    // The process id keeps test runs that go on at the same time apart.
    dir_ = root / ("dz-http-test-" + std::to_string(::getpid()));
    std::error_code ec;
    // With the error code this does not throw: where the group cannot be made, ok_ stays false and
    // the test is skipped.
    if (!std::filesystem::create_directory(dir_, ec)) return;
    // The limit is in place before the process joins the group. Writing "0" to cgroup.procs moves
    // the writing process itself.
    ok_ = write(dir_ / "pids.max", std::to_string(threadCount() + extra)) && write(dir_ / "cgroup.procs", "0");
  }
  ~ThreadCap() {
    // A group can be removed only when no process is left in it, so this one moves back to the
    // root first.
    write("/sys/fs/cgroup/pids/cgroup.procs", "0");
    ::rmdir(dir_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  static bool write(const std::filesystem::path& file, const std::string& text) {
    FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = std::fputs(text.c_str(), f) >= 0;
    // stdio buffers the text, so a refusal by the kernel may show only when fclose writes it out.
    // fclose stands first so that the file is closed even after a failed fputs.
    return std::fclose(f) == 0 && ok;
  }
  std::filesystem::path dir_;
  bool ok_ = false;
};

TEST_F(ServerTest, WithoutThreadsToSpareTheLoopsServeWhatDoesNotBlock) {
  ServerConfig cfg = config();
  cfg.eventLoops = 2;
  // Longer than kHang, so that a small request held up behind a stalled reply would be seen.
  cfg.writeTimeout = 4 * kHang;
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.path != "/large") return (void)w.write("small");
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 8 && w.write(block); ++i) {
    }
  }, cfg);
  smallRequest(s.address());  // the loops' threads are up
  ThreadCap cap(4);
  if (!cap.ok()) GTEST_SKIP() << "no pids control group to cap the threads with";
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 30; ++i) {
    slow.push_back(std::make_unique<Client>(s.address(), 4096));
    slow.back()->send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n");  // and never read
  }
  std::this_thread::sleep_for(200ms);  // the replies fill the socket buffers
  // Each stalled reply wants a thread; the few that can be had are taken, the rest are closed.
  for (int i = 0; i < 3; ++i) EXPECT_LT(smallRequest(s.address()), kHang);
}

// A file in memory of `size` bytes of a repeating pattern, and those bytes.
struct PatternFile {
  explicit PatternFile(std::size_t size) : data(size, '\0') {
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
    fd = ::memfd_create("large", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, data.data(), size) != static_cast<ssize_t>(size)) ADD_FAILURE() << "memfd: " << errno;
  }
  ~PatternFile() {
    if (fd >= 0) ::close(fd);
  }
  PatternFile(const PatternFile&) = delete;
  PatternFile& operator=(const PatternFile&) = delete;

  // Answers /large with the file, anything else with "small".
  auto handler() const {
    return [this](ResponseWriter& w, Request& r) {
      if (r.path != "/large") return (void)w.write("small");
      w.header().set("Content-Length", std::to_string(data.size()));
      EXPECT_TRUE(w.writeFile(fd, 0, data.size()));
    };
  }

  int fd = -1;
  std::string data;
};

TEST_F(ServerTest, LargeFilesToSlowReadersGoOutOnTheLoopWithoutThreads) {
  constexpr std::size_t kSize = 8 << 20;
  PatternFile large(kSize);
  const int file = large.fd;
  const std::string& data = large.data;
  ServerConfig cfg = shortTimeouts();
  cfg.eventLoops = 1;  // every connection shares the slow readers' loop
  // The slow readers read only at the end, one after the other: their replies may take that long.
  cfg.writeTimeout = 12 * kHang;
  cfg.idleTimeout = 12 * kHang;
  TestServer s(large.handler(), cfg);
  smallRequest(s.address());
  const std::size_t before = threadCount();
  constexpr std::size_t kSlow = 8;
  std::vector<std::unique_ptr<Client>> slow;
  for (std::size_t i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Client>(s.address(), 4096));
    // A second request behind the large one: answered once the file has gone out.
    slow.back()->send("GET /large HTTP/1.1\r\nHost: h\r\n\r\nGET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  std::this_thread::sleep_for(100ms);  // the socket buffers fill up
  for (int i = 0; i < 3; ++i) EXPECT_LT(smallRequest(s.address()), kHang);
  // A thread per stalled reply would be one per slow reader; a loop handed off while preempted on a
  // busy machine adds one now and then.
  EXPECT_LT(threadCount(), before + kSlow / 2);
  for (auto& c : slow) {
    Response r = c->read();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == data) << r.body.size() << " bytes";
    EXPECT_EQ(c->read().body, "small");
  }

  // A reader that never reads is closed at the write time-out, its reply cut short.
  ServerConfig quick = shortTimeouts();
  quick.eventLoops = 1;
  TestServer t([&](ResponseWriter& w, Request&) {
    w.header().set("Content-Length", std::to_string(kSize));
    (void)w.writeFile(file, 0, kSize);
  }, quick);
  Client stalled(t.address(), 4096);
  stalled.send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(600ms);  // past the 300 ms write time-out
  std::string rest;
  EXPECT_TRUE(stalled.waitClosed(5000ms, &rest));
  EXPECT_LT(rest.size(), kSize);
}

// Readers as fast as the server (on the same machine) never fill their sockets: their files go out
// a bounded turn at a time, one after the other, from the loop itself. Before, a loop stayed in
// one reply until the socket was full or the watchdog gave the loop to another thread; the
// request after such a reply is then served by another thread than the one before it. How often
// that happens depends on how fast the reader is against the server, and a loop preempted in the
// middle of a turn on a busy machine is handed off too: what holds on any machine is that the
// files arrive whole, that other requests are answered meanwhile, and that not every reply
// costs a hand-off. How often a loop is handed off, and how long a small request waits beside a
// fast reader, is measured by bench/turns.sh.
TEST_F(ServerTest, LargeFilesToFastReadersTakeTurnsOnTheLoopWithoutThreads) {
  constexpr std::size_t kSize = 32 << 20;
  constexpr int kRounds = 6;
  PatternFile large(kSize);
  const std::string& data = large.data;
  ServerConfig cfg = config();
  cfg.eventLoops = 1;  // the reader and the small requests share one loop
  std::mutex mu;
  std::vector<std::thread::id> servedBy;  // of the reader's requests, in order
  auto fileHandler = large.handler();
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path != "/small") {
      std::lock_guard lock(mu);
      servedBy.push_back(std::this_thread::get_id());
    }
    fileHandler(w, r);
  }, cfg);
  smallRequest(s.address());
  std::thread reader([&] {
    Client c(s.address());
    for (int round = 0; round < kRounds; ++round) {
      c.send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n");
      Response r = c.read();
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.body == data) << r.body.size() << " bytes";
    }
    c.send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.read().body, "small");
  });
  EXPECT_LT(smallRequest(s.address()), kHang);
  reader.join();
  std::lock_guard lock(mu);
  ASSERT_EQ(servedBy.size(), std::size_t{kRounds + 1});
  int kept = 0;  // replies after which the loop was still on the thread that took the request
  for (std::size_t i = 1; i < servedBy.size(); ++i) kept += servedBy[i] == servedBy[i - 1] ? 1 : 0;
  EXPECT_GT(kept, 0) << "every reply was handed to a thread of its own";
}

TEST_F(ServerTest, ServesManyKeepAliveClientsOnTwoLoops) {
  ServerConfig cfg = config();
  cfg.eventLoops = 2;
  TestServer s([](ResponseWriter& w, Request& r) { (void)w.write(r.path); }, cfg);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(std::make_unique<Client>(s.address()));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 200; ++i) clients[static_cast<std::size_t>(i)]->send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    for (int i = 0; i < 200; ++i) {
      Response r = clients[static_cast<std::size_t>(i)]->read();
      ASSERT_EQ(r.body, "/" + std::to_string(i)) << "round " << round;
      EXPECT_FALSE(r.has("Connection"));
    }
  }
}

TEST_F(ServerTest, AStalledReaderDoesNotDelayOtherConnections) {
  Latch writing;
  std::atomic<bool> finished{false};
  ServerConfig cfg = config();
  cfg.eventLoops = 1;  // every connection shares the stalled one's loop
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path != "/large") return (void)w.write("small");
    writing.open();
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 50 && w.write(block); ++i) {
    }
    finished = true;
  }, cfg);
  Client stalled(s.address(), 4096);
  stalled.send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(writing.wait());
  std::this_thread::sleep_for(50ms);  // its socket buffers fill up
  Client kept(s.address());
  for (int i = 0; i < 5; ++i) {
    EXPECT_LT(smallRequest(s.address()), kHang);
    auto start = Clock::now();
    kept.send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(kept.read().body, "small");
    EXPECT_LT(Clock::now() - start, kHang);
  }
  EXPECT_FALSE(finished);  // the large reply is still stuck meanwhile
  stalled.close();
}

TEST_F(ServerTest, AWaitingHandlerDoesNotDelayOtherConnections) {
  using Wait = std::function<void(ResponseWriter&, Request&, Latch&)>;
  const std::pair<std::string, Wait> cases[] = {
      {"on its context", [](ResponseWriter& w, Request& r, Latch& release) {
         Context ctx = r.context();
         release.wait(4 * kHang);
         (void)w.write(ctx.done() ? "cancelled" : "done");
       }},
      {"after flush", [](ResponseWriter& w, Request&, Latch& release) {
         (void)w.write("part ");
         EXPECT_TRUE(w.flush());
         release.wait(4 * kHang);
         (void)w.write("done");
       }},
      {"without a word", [](ResponseWriter& w, Request&, Latch& release) {
         release.wait(4 * kHang);  // a handler that just blocks
         (void)w.write("done");
       }},
  };
  for (const auto& [name, wait] : cases) {
    Latch entered, release;
    ServerConfig cfg = config();
    cfg.eventLoops = 1;
    TestServer s([&](ResponseWriter& w, Request& r) {
      if (r.path != "/wait") return (void)w.write("small");
      entered.open();
      wait(w, r, release);
    }, cfg);
    Client waiting(s.address());
    waiting.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(entered.wait()) << name;
    // A loop that waited with the handler would answer only once released, after these requests.
    for (int i = 0; i < 3; ++i) EXPECT_LT(smallRequest(s.address()), kHang) << name;
    release.open();
    Response r = waiting.read();
    EXPECT_TRUE(r.body.ends_with("done")) << name << ": " << r.body;
  }
}

TEST_F(ServerTest, AnswersPipelinedRequestsInOrderAcrossBlockingReplies) {
  ServerConfig cfg = config();
  cfg.eventLoops = 1;
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.path == "/big") {
      std::string block(64 * 1024, 'b');
      for (int i = 0; i < 64; ++i) (void)w.write(block);  // 4 MB: more than the socket buffers hold
    } else if (r.path == "/flush") {
      (void)w.write("f1");
      (void)w.flush();
      (void)w.write("f2");
    } else {
      (void)w.write(r.path);
    }
  }, cfg);
  Client c(s.address(), 4096);
  auto get = [](std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n"; };
  // Four whole requests and the beginning of a fifth, cut inside "Host", so its rest arrives while
  // an earlier reply is still blocked.
  c.send(get("/a") + get("/big") + get("/flush") + get("/b") + "GET /c HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(50ms);  // the big reply is stuck until the client reads
  c.send("st: h\r\n\r\n");
  EXPECT_EQ(c.read().body, "/a");
  Response big = c.read();
  // 64 blocks of 64 KiB are 4 << 20 = 4,194,304 bytes.
  EXPECT_EQ(big.body.size(), 4u << 20);
  EXPECT_EQ(big.body.find_first_not_of('b'), std::string::npos);
  EXPECT_EQ(c.read().body, "f1f2");
  EXPECT_EQ(c.read().body, "/b");
  EXPECT_EQ(c.read().body, "/c");
}

// ---- listening ----

TEST(Listener, ReportsWhatItBoundAndWhyItCouldNot) {
  // Port 0 lets the system choose, so the test cannot clash with a port already in use; address()
  // tells which one it was.
  auto first = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().message();
  std::string addr = first->address();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:"));

  // The first listener still holds the port, so the second bind must fail.
  auto taken = Listener::listen(addr);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(taken.error().sysErrno(), EADDRINUSE);

  // The first four are refused while the address is parsed, and for a bad port the message names
  // the port alone. The last is well formed but expected not to belong to this machine, so it
  // fails in bind.
  const std::pair<std::string, std::string> bad[] = {
      {"[[::1]]:46173", "listen tcp: address [[::1]]:46173: missing port in address"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:http", "listen tcp: address http: invalid port"},
      {"46173", "listen tcp: address 46173: missing port in address"},
      {"10.255.255.1:46173", "listen tcp 10.255.255.1:46173: bind: cannot assign requested address"},
  };
  for (const auto& [in, want] : bad) {
    auto l = Listener::listen(in);
    ASSERT_FALSE(l) << in;
    EXPECT_EQ(l.error().message(), want);
  }

  auto local = Listener::listen("localhost:0");
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_TRUE(local->address().starts_with("127.0.0.1:")) << local->address();
  auto any = Listener::listen(":0");
  ASSERT_TRUE(any) << any.error().message();
  // Which of the two forms appears depends on whether the socket is IPv6 or IPv4.
  EXPECT_TRUE(any->address().starts_with("[::]:") || any->address().starts_with("0.0.0.0:")) << any->address();

  Listener moved = std::move(*first);
  // The descriptor has exactly one owner: the source is left with -1, so its destructor cannot
  // close the socket that moved on.
  EXPECT_EQ(first->fd(), -1);
  EXPECT_EQ(moved.address(), addr);
}

}  // namespace
}  // namespace dz::http
