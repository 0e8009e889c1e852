// Faults found by clients that leave early, dawdle or ask for much: what they must not cost the
// server (descriptors, threads) once it has dealt with them.
#include "internal/platform/http/server.hpp"

#include "tests/support/live_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace dz::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Descriptors of this process open on `path`.
std::size_t openOn(const std::string& path) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec) == path) ++n;
  }
  return n;
}

// Waits up to `timeout` for `done`; whether it came.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = 5000ms) {
  for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    if (done()) return true;
  }
  return done();
}

// A connection to the server with a small receive buffer, so that a large reply waits for it.
class Socket {
 public:
  explicit Socket(int port, int rcvbuf = 4096) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect: " << errno;
  }
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `want` bytes have come, the peer closes or `timeout` passes; what came.
  std::string receive(std::size_t want, std::chrono::milliseconds timeout = 5000ms) {
    std::string got;
    char buf[65536];
    for (auto end = Clock::now() + timeout; got.size() < want && Clock::now() < end;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - got.size()), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Reads until what came ends with `marker`, the peer closes or `timeout` passes; what came.
  std::string until(std::string_view marker, std::chrono::milliseconds timeout = 5000ms) {
    std::string got;
    char c;
    for (auto end = Clock::now() + timeout; !got.ends_with(marker) && Clock::now() < end;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::recv(fd_, &c, 1, 0) != 1) break;
      got.push_back(c);
    }
    return got;
  }
  // Closes with a reset, as a client that goes away mid-download does.
  void abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A large file on disk, served by opening it for each request as the site handler does.
struct SiteFile {
  explicit SiteFile(std::size_t size) : path(dir.at("large.bin")) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    path = std::filesystem::canonical(path).string();
  }
  Handler handler() const {
    return [this](ResponseWriter& w, Request&) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(path));
      w.header().set("Content-Length", std::to_string(size));
      (void)w.writeFile(fd, 0, size);
      ::close(fd);
    };
  }
  dztest::TempDir dir;
  std::string path;
};

TEST(Faults, DownloadsCutOffMidFileLeaveTheFileClosed) {
  SiteFile file(8 << 20);
  ServerConfig cfg;
  cfg.eventLoops = 2;
  dztest::LiveServer s(file.handler(), cfg);
  // Cut all at once, so that each leaves a connection object of its own behind.
  constexpr int kCut = 100;
  std::vector<std::unique_ptr<Socket>> cut;
  for (int i = 0; i < kCut; ++i) {
    cut.push_back(std::make_unique<Socket>(s.port()));
    cut.back()->send("GET /large.bin HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  for (auto& c : cut) ASSERT_EQ(c->receive(64 * 1024).size(), 64u * 1024);
  for (auto& c : cut) c->abort();
  // Each cut reply fails at its next send; then nothing may keep the file open.
  EXPECT_TRUE(eventually([&] { return openOn(file.path) == 0; })) << openOn(file.path) << " descriptors left on the file";
  // The server goes on serving the file whole.
  Socket c(s.port(), 1 << 20);
  c.send("GET /large.bin HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_GT(c.receive(std::size_t{9} << 20).size(), std::size_t{8} << 20);
}

std::size_t threadCount() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// Clients that send a body slowly which the handler does not read: the reply goes out at once, the
// body is read away on the loop as it comes, and the connection goes on with the next request.
TEST(Faults, BodiesTrickledInAfterTheReplyAreReadAwayWithoutThreads) {
  ServerConfig cfg;
  cfg.eventLoops = 2;
  dztest::LiveServer s([](ResponseWriter& w, Request& r) { (void)w.write(r.path); }, cfg);
  (void)dztest::get(s.port(), "/warm");  // the loops' threads are up
  const std::size_t before = threadCount();
  constexpr int kClients = 200;
  const std::string body(1000, 'b');
  std::vector<std::unique_ptr<Socket>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Socket>(s.port(), 1 << 16));
    clients.back()->send("POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + body.substr(0, 10));
  }
  for (auto& c : clients) ASSERT_TRUE(c->until("\r\n\r\n/first").ends_with("/first")) << "the reply waits for the body";
  EXPECT_LT(threadCount(), before + kClients / 4);
  EXPECT_EQ(dztest::get(s.port(), "/other").body, "/other");
  for (auto& c : clients) c->send(body.substr(10, 500));
  for (auto& c : clients) c->send(body.substr(510) + "GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
  // The body has been read away: the next request on each connection is answered.
  for (auto& c : clients) EXPECT_TRUE(c->until("\r\n\r\n/second").ends_with("/second"));
  EXPECT_LT(threadCount(), before + kClients / 4);
}

// Connections of one loop read into the loop thread's one scratch space; whatever a connection has
// not parsed yet when it waits is its own. Requests split at many points, interleaved over many
// connections, with bodies the handler reads and pipelined requests behind them, each come back
// whole and to their own connection.
TEST(Faults, RequestsInPiecesOverManyConnectionsOfOneLoopStayApart) {
  ServerConfig cfg;
  cfg.eventLoops = 1;
  dztest::LiveServer s([](ResponseWriter& w, Request& r) {
    auto body = readBody(r, 1 << 20);
    (void)w.write(r.path + "|" + (body ? *body : "?"));
  }, cfg);
  constexpr int kConns = 40;
  std::vector<std::unique_ptr<Socket>> conns;
  std::vector<std::string> wire(kConns);
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<Socket>(s.port(), 1 << 16));
    const std::string body(100 + 37 * i, static_cast<char>('a' + i % 26));
    wire[i] = "POST /c" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body + "GET /next" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  }
  // Every connection sends its bytes in pieces of 7 to 29 bytes, the connections taking turns.
  std::vector<std::size_t> sent(kConns, 0);
  for (bool more = true; more;) {
    more = false;
    for (int i = 0; i < kConns; ++i) {
      if (sent[i] == wire[i].size()) continue;
      const std::size_t n = std::min<std::size_t>(wire[i].size() - sent[i], 7 + (sent[i] + i) % 23);
      conns[i]->send(std::string_view(wire[i]).substr(sent[i], n));
      sent[i] += n;
      more = true;
    }
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < kConns; ++i) {
    const std::string body(100 + 37 * i, static_cast<char>('a' + i % 26));
    const std::string first = "/c" + std::to_string(i) + "|" + body, second = "/next" + std::to_string(i) + "|";
    EXPECT_TRUE(conns[i]->until(first).ends_with(first)) << "connection " << i;
    EXPECT_TRUE(conns[i]->until(second).ends_with(second)) << "connection " << i;
  }
}

}  // namespace
}  // namespace dz::http
