// Arbitrary bytes as what a client sends on one connection: the request parser, the connection's
// state machine (pipelined requests, bodies by length and chunked, 100-continue, malformed input
// and lingering) and the response writer must answer or close, never crash or read out of bounds.
// The bytes travel through a socket pair, the server's end served as the event loop serves it.
#include "internal/platform/http/conn.hpp"
#include "internal/platform/http/server_core.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace {

using namespace dz::http;

// What handlers do with a request: read its body, look at its fields, reply by every writer call.
void handle(ResponseWriter& w, Request& r) {
  auto body = readBody(r, 4096);
  Headers& h = w.header();
  h.set("X-Path", r.path.substr(0, 64));
  h.set("X-Query", r.queryValue("q").substr(0, 64));
  h.add("X-Host", r.host.substr(0, 64));
  if (auto range = r.headers.get("Range")) h.set("X-Range", range->substr(0, 64));
  if (auto date = parseHttpDate(r.headers.value("If-Modified-Since"))) h.set("Last-Modified", formatHttpDate(*date));
  if (!body) return error(w, body.error().message(), 413);
  if (r.path == "/length") h.set("Content-Length", std::to_string(body->size()));
  if (r.path == "/head") return w.writeHeader(r.method == "HEAD" ? 204 : 304);
  (void)w.write(*body);
  if (r.path == "/flush") {
    (void)w.flush();
    (void)w.write("more");
  } else if (r.path == "/file") {
    int fd = ::memfd_create("http_fuzz", MFD_CLOEXEC);
    std::string data(6000, 'f');
    if (fd >= 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size())) {
      // With its length declared, the file is the reply's tail and goes out after the handler.
      if (r.rawQuery == "len") h.set("Content-Length", std::to_string(body->size() + data.size() - 10));
      (void)w.writeFile(fd, 10, data.size() - 10);
    }
    if (fd >= 0) ::close(fd);
  }
}

detail::ServerCore& core() {
  static detail::ServerCore* c = [] {
    ServerConfig cfg;
    cfg.handler = handle;
    cfg.maxHeaderBytes = 8192;
    cfg.writeTimeout = std::chrono::milliseconds(1000);
    return new detail::ServerCore(std::move(cfg));
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int client = fds[0];
  // The client sends everything and reads every reply, as fast as the server goes.
  std::thread peer([client, data, size] {
    std::size_t sent = 0;
    char buf[16384];
    bool open = true;
    while (open || sent < size) {
      if (sent < size) {
        ssize_t n = ::send(client, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN) sent = size;
        if (sent == size) ::shutdown(client, SHUT_WR);
      }
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        open = false;
        if (sent < size) break;
      }
      if (n < 0 && errno == EAGAIN && sent == size) ::usleep(50);
    }
  });
  // The loop's pool of request states: a connection holds one while it serves, and gives it back
  // when it waits between requests, as on the loop.
  detail::RequestStates states;
  detail::Conn conn(core());
  sockaddr_storage addr{};
  addr.ss_family = AF_UNIX;
  if (conn.open(fds[1], addr, detail::Clock::now())) {
    for (;;) {
      conn.takeState(states);
      detail::Step s = conn.step();
      if (s == detail::Step::linger) s = conn.linger();
      if (s == detail::Step::close) break;
      if (s == detail::Step::wait) {
        conn.giveState(states);
        // The loop would wait in epoll for the next bytes, or for room to send.
        pollfd p{conn.fd(), static_cast<short>(conn.sending() ? POLLOUT : POLLIN), 0};
        if (::poll(&p, 1, 1000) <= 0) break;
      }
    }
    conn.close();
    conn.giveState(states);
  }
  peer.join();
  ::close(client);
  return 0;
}
