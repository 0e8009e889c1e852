// Test support: a real server on 127.0.0.1 with a given handler, and a raw-socket HTTP client.
#pragma once

#include "internal/platform/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace dztest {

// Runs an HTTP server on its own thread and talks to it over plain sockets. The constructor
// listens on port 0, so the kernel picks a free port, and reads the real one back before the
// thread starts serving. The destructor closes the server before joining, since the join waits for
// serve() to return. On the client side, get() formats a request, and rawRequest() sends it over
// connectLoopback() and parses the bytes received into a Reply.
class LiveServer {
 public:
  explicit LiveServer(dz::http::Handler h, dz::http::ServerConfig config = {}) : server_(withHandler(std::move(config), std::move(h))) {
    auto l = dz::http::Listener::listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    address_ = l->address();
    port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
    // The lambda owns the listener and must be mutable, because moving out of a capture needs it
    // non-const.
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_.serve(std::move(l)); });
  }
  ~LiveServer() {
    server_.close();
    thread_.join();
  }
  int port() const { return port_; }
  const std::string& address() const { return address_; }
  dz::http::Server& server() { return server_; }

 private:
  // Puts the handler into the config before server_ is built in the initializer list; it replaces
  // any handler the caller's config had.
  static dz::http::ServerConfig withHandler(dz::http::ServerConfig c, dz::http::Handler h) {
    c.handler = std::move(h);
    return c;
  }
  dz::http::Server server_;
  std::string address_;
  int port_ = 0;
  std::thread thread_;
};

struct Reply {
  // Stays 0 when no complete header block arrived.
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;
  // An absent field and an empty one both give ""; has() tells them apart.
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

// Sends `request` as is and reads until the server closes the connection (send "Connection:
// close"), at most `timeout`. Parses one reply; a chunked body is decoded.
// A TCP connection to 127.0.0.1:`port`, or -1.
inline int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline Reply rawRequest(int port, const std::string& request, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  int fd = connectLoopback(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  Reply r;
  // Fixed once for the whole reply, so a server that trickles bytes cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    r.raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t headEnd = r.raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  std::string head = r.raw.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code occupies characters 9 to 11, hence the minimum length of 12.
  if (statusLine.size() >= 12) r.status = std::stoi(statusLine.substr(9, 3));
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(name, value);
    }
    // After the last line e is head.size(), so pos passes the end and the loop stops.
    pos = e + 2;
  }
  std::string rest = r.raw.substr(headEnd + 4);
  if (r.header("transfer-encoding") == "chunked") {
    std::size_t p = 0;
    while (p < rest.size()) {
      std::size_t e = rest.find("\r\n", p);
      if (e == std::string::npos) break;
      std::size_t len = std::stoul(rest.substr(p, e - p), nullptr, 16);
      if (len == 0) break;
      r.body.append(rest, e + 2, len);
      // Skips the data and its trailing CRLF: for "5\r\nhello\r\n0\r\n\r\n", e is 1 and p becomes
      // 10, the "0" that ends the body.
      p = e + 2 + len + 2;
    }
  } else {
    r.body = rest;
  }
  return r;
}

// Each line in `extraHeaders` must end in CRLF, because the blank line that closes the head
// follows directly.
inline Reply get(int port, const std::string& target, const std::string& extraHeaders = "", const std::string& method = "GET") {
  return rawRequest(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n" + extraHeaders + "\r\n");
}

}  // namespace dztest
