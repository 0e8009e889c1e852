/*
 * Runs getStatus against loopback sockets. RawPeer plays scripted bytes, which gives a test
 * control over malformed heads, silence and slow arrival, while the project's own HTTP server
 * covers ordinary replies and IPv6. Tests check the result and, where the request matters, what
 * the peer recorded. Cases meant to run out of time use 300 ms; the others mostly allow 2 s.
 */
#include "internal/platform/probe/probe.hpp"

#include "internal/platform/base/unique_fd.hpp"
#include "tests/support/live_server.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace dz::probe {
namespace {

using namespace std::chrono_literals;

// A loopback peer that answers each connection by a script: it reads the request head, then
// `reply(request)` gives the bytes it writes; unless `hold`, it closes after writing. Every
// connection it holds is closed when it goes. With `trickle` it writes one byte at a time.
class RawPeer {
 public:
  explicit RawPeer(std::function<std::string(const std::string&)> reply, bool hold = false, bool trickle = false)
      : reply_(std::move(reply)), hold_(hold), trickle_(trickle) {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is left 0, so the kernel picks a free port and getsockname reads it back. Since
    // listen has succeeded before the constructor returns, a client may connect at once, even if
    // serve has not reached accept.
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_.get(), 16) != 0 ||
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread uses the members, so it must be joined before they are destroyed; without the
  // shutdown first, join would wait on a blocked accept.
  ~RawPeer() {
    ::shutdown(listen_.get(), SHUT_RDWR);  // wakes the accept
    thread_.join();
  }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy under the lock, as the serving thread may still be appending.
  std::vector<std::string> requests() {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  void serve() {
    while (true) {
      // Connections are served one after another; a failed accept, as after the shutdown in the
      // destructor, ends the thread.
      UniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the reply goes out, so a test that has received its reply is sure to
        // find the request here.
        std::lock_guard lock(m_);
        requests_.push_back(request);
      }
      std::string out = reply_(request);
      // Without trickle the step is the whole reply, sent in one call. An empty reply skips the
      // loop, so no zero step can occur.
      for (std::size_t at = 0, step = trickle_ ? 1 : out.size(); at < out.size(); at += step) {
        (void)::send(c.get(), out.data() + at, std::min(step, out.size() - at), MSG_NOSIGNAL);
        if (trickle_) std::this_thread::sleep_for(1ms);
      }
      // Moving the descriptor out keeps the connection open after this turn; otherwise it closes
      // when `c` goes out of scope, which the client sees as end of stream.
      if (hold_) held_.push_back(std::move(c));
    }
  }

  std::function<std::string(const std::string&)> reply_;
  bool hold_, trickle_;
  UniqueFd listen_;
  int port_ = 0;
  std::mutex m_;
  std::vector<std::string> requests_;
  std::vector<UniqueFd> held_;
  std::thread thread_;
};

std::function<std::string(const std::string&)> says(std::string reply) {
  return [reply](const std::string&) { return reply; };
}

// A loopback port with nothing listening on it.
std::string refusedUrl() {
  int port = 0;
  {
    // The peer exists only to obtain a port number; it is gone at the end of the block, so a later
    // connect is refused.
    RawPeer gone(says(""));
    // The text after the last colon is like "43211/"; stoi stops at the slash.
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

TEST(Probe, AnyReplyOfARealServerCountsWhateverItsStatus) {
  for (int status : {200, 404, 500}) {
    dztest::LiveServer server([status](http::ResponseWriter& w, http::Request&) {
      w.writeHeader(status);
      (void)w.write(std::string(100000, 'x'));  // a body the probe does not wait for
    });
    EXPECT_EQ(getStatus("http://" + server.address() + "/", 2s).value(), status);
  }
}

TEST(Probe, SendsAPlainGetWithTheHostOfTheUrl) {
  RawPeer peer(says("HTTP/1.1 204 No Content\r\n\r\n"));
  ASSERT_EQ(getStatus(peer.url(), 2s).value(), 204);
  std::string host = peer.url().substr(7, peer.url().size() - 8);
  // rfind with position 0 tests for a prefix, which leaves the other header fields open.
  EXPECT_EQ(peer.requests().at(0).rfind("GET / HTTP/1.1\r\nHost: " + host + "\r\n", 0), 0) << peer.requests().at(0);
}

TEST(Probe, RepliesThatAreNotHttpOrNeverComeAreErrors) {
  struct Case {
    const char* name;
    std::string reply;
    // Tells a peer that closes, which must give some error, from one that stays silent, which must
    // give a deadline error.
    bool hold;
  };
  const Case cases[] = {
      {"closes at once", "", false},
      {"garbage", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false},
      {"status code of two digits", "HTTP/1.1 20 OK\r\n\r\n", false},
      {"header without a colon", "HTTP/1.1 200 OK\r\nnot a header\r\n\r\n", false},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", false},
      {"silent", "", true},
      {"status line, then silence", "HTTP/1.1 200 OK\r\n", true},
  };
  for (const Case& c : cases) {
    RawPeer peer(says(c.reply), c.hold);
    auto got = getStatus(peer.url(), 300ms);
    // The streamed text is evaluated only if the assertion fails, when `got` does hold a value.
    EXPECT_FALSE(got) << c.name << ": " << got.value();
    if (c.hold && !got) {
      EXPECT_EQ(got.error().kind(), ErrorKind::deadline) << c.name;
    }
  }
  EXPECT_FALSE(getStatus(refusedUrl(), 2s));
}

TEST(Probe, ReadsHttp10AndSkipsInterimRepliesHoweverTheHeadArrives) {
  // Covers a status line without a reason phrase and lines ended by a bare LF.
  RawPeer old(says("HTTP/1.0 503\nServer: x\n\n"));
  EXPECT_EQ(getStatus(old.url(), 2s).value(), 503);
  // Both heads are sent in one write, so the final one may already be in the buffer when the
  // interim one is dropped; it also has a folded line.
  RawPeer interim(says("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 418 Teapot\r\nX-A: 1\r\n  folded\r\n\r\n"));
  EXPECT_EQ(getStatus(interim.url(), 2s).value(), 418);
  // The 55 bytes go out one at a time with a 1 ms pause after each, so heads and line ends are
  // split across reads, yet well within 2 s.
  RawPeer trickling(says("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nA: 1\r\n\r\n"), false, true);
  EXPECT_EQ(getStatus(trickling.url(), 2s).value(), 201);
}

TEST(Probe, FollowsRedirectsToHttpUrlsWithinTheSameTimeout) {
  RawPeer target(says("HTTP/1.1 404 Not Found\r\n\r\n"));
  std::string targetHostPort = target.url().substr(7, target.url().size() - 8);
  // Absolute, then relative references, each resolved against the URL it came from.
  std::string withUser = "http://user@" + targetHostPort + "/a/b/../c?q";
  RawPeer hop(says("HTTP/1.1 302 Found\r\nLocation: " + withUser + "\r\n\r\n"));
  EXPECT_EQ(getStatus(hop.url(), 2s).value(), 404);
  RawPeer relative([](const std::string& req) {
    // The space after the path makes the match exact; the followed request for /x/z falls through
    // to the 200.
    if (req.rfind("GET /x/y ", 0) == 0) return std::string("HTTP/1.1 301 Moved\r\nLocation: z\r\n\r\n");
    return std::string("HTTP/1.1 200 OK\r\n\r\n");
  });
  EXPECT_EQ(getStatus(relative.url("/x/y"), 2s).value(), 200);
  EXPECT_EQ(relative.requests().at(1).rfind("GET /x/z HTTP/1.1\r\n", 0), 0) << relative.requests().at(1);
  EXPECT_EQ(target.requests().at(0).rfind("GET /a/c?q HTTP/1.1\r\nHost: " + targetHostPort + "\r\n", 0), 0)
      << target.requests().at(0);

  // A redirect whose target fails, a loop, and one to another scheme are errors; a 3xx without a
  // Location is the final reply.
  RawPeer toRefused(says("HTTP/1.1 307 Temporary\r\nLocation: " + refusedUrl() + "\r\n\r\n"));
  EXPECT_FALSE(getStatus(toRefused.url(), 2s));
  RawPeer loop(says("HTTP/1.1 308 Permanent\r\nLocation: /again\r\n\r\n"));
  auto looped = getStatus(loop.url(), 2s);
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().message().find("stopped after 10 redirects"), std::string::npos) << looped.error().message();
  // The first request plus ten followed redirects; the eleventh reply is again a redirect and ends
  // the chain.
  EXPECT_EQ(loop.requests().size(), 11u);
  RawPeer toTls(says("HTTP/1.1 301 Moved\r\nLocation: ftp://127.0.0.1/\r\n\r\n"));
  EXPECT_FALSE(getStatus(toTls.url(), 2s));
  RawPeer bare(says("HTTP/1.1 302 Found\r\n\r\n"));
  EXPECT_EQ(getStatus(bare.url(), 2s).value(), 302);
  // The first hop answers and the second never does, so the deadline set at the start must end the
  // wait on the second.
  RawPeer silent(says(""), true);
  RawPeer toSilent(says("HTTP/1.1 302 Found\r\nLocation: " + silent.url() + "\r\n\r\n"));
  auto late = getStatus(toSilent.url(), 300ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::deadline);
}

TEST(Probe, TakesBracketedIpv6AndNamesAndRejectsOtherUrls) {
  auto v6 = http::Listener::listen("[::1]:0");
  // On a machine that cannot listen on ::1 this part is skipped, not failed.
  if (v6) {
    http::ServerConfig config;
    config.handler = [](http::ResponseWriter& w, http::Request&) { w.writeHeader(202); };
    http::Server server(std::move(config));
    // Read before the listener is moved into the thread.
    std::string addr = v6->address();
    std::thread t([&server, l = std::move(*v6)]() mutable { (void)server.serve(std::move(l)); });
    EXPECT_EQ(getStatus("http://" + addr + "/", 2s).value(), 202) << addr;
    server.close();
    t.join();
  }
  RawPeer peer(says("HTTP/1.1 200 OK\r\n\r\n"));
  std::string port = peer.url().substr(peer.url().rfind(':') + 1);
  EXPECT_EQ(getStatus("http://localhost:" + port, 2s).value(), 200);
  // Where possible these name the port of the live peer, so the failure must come from the URL
  // itself and not from a refused connection.
  for (const std::string& bad : std::vector<std::string>{"https://127.0.0.1:" + port + "/", "127.0.0.1:" + port, "http://127.0.0.1:99999/",
                          "http://[::1/", "http://127.0.0.1:" + port + "/\r\nX: y"}) {
    EXPECT_FALSE(getStatus(bad, 2s)) << bad;
  }
}

}  // namespace
}  // namespace dz::probe
