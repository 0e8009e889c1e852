// Serving one HTTP/1.1 connection from its first byte to its close: request parsing, the request
// body, the response writer and keep-alive. Private to the server.
#pragma once

#include "internal/platform/http/server_core.hpp"

#include <memory>
#include <sys/socket.h>

namespace dz::http::detail {

// Serves connections one after another on the calling thread and keeps its buffers between them,
// so that a busy thread does not allocate per request.
class ConnServer {
 public:
  explicit ConnServer(ServerCore& core);
  ~ConnServer();
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  // Serves the accepted, non-blocking socket `fd` until the connection ends, then closes it.
  void serve(int fd, const sockaddr_storage& peer, Clock::time_point acceptedAt);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// "ip:port" of a socket address, an IPv6 address in brackets; an IPv4-mapped IPv6 address is shown
// as IPv4.
std::string formatSockaddr(const sockaddr_storage& sa);

}  // namespace dz::http::detail
