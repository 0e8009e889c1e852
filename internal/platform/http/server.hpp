// The HTTP/1.1 server: a listener, connections served by event loops, time-outs,
// graceful and immediate stop.
#pragma once

#include "internal/platform/base/unique_fd.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/server_config.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace dz::http {

// A listening TCP socket. Move-only; closes its socket when destroyed unless a server took it.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Listens on "host:port" ("[v6]:port", ":port" for every interface, a name such as localhost is
  // resolved). Errors read "listen tcp 127.0.0.1:46173: bind: address already in use" and carry the
  // errno; a malformed address reads "listen tcp: address X: missing port in address" and the like.
  static Result<Listener> listen(std::string_view address);

  // The address actually bound, "ip:port" with an IPv6 address in brackets.
  std::string address() const { return address_; }
  int fd() const { return fd_.get(); }
  int release();

 private:
  UniqueFd fd_;
  std::string address_;
};

class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const ServerConfig& config() const;
  // Replaces the handler; only before serving starts.
  void setHandler(Handler h);
  const Handler& handler() const;

  // Listens on the configured address and serves until shutdown or close, which return an error of
  // kind serverClosed ("http: Server closed"); any other error is the listener's.
  Result<void> listenAndServe();
  Result<void> serve(Listener listener);

  // Stops accepting, closes idle connections and waits for active requests to finish, at most
  // `deadline`; then fails with "context deadline exceeded" when some are still running.
  Result<void> shutdown(std::chrono::milliseconds deadline);
  // Closes the listener and every connection at once.
  void close();
  // As close(), then waits up to `wait` until every connection has ended: the requests it cut off
  // finish meanwhile (their handlers see their writes fail and return). False when some are left.
  bool closeAndWait(std::chrono::milliseconds wait);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dz::http
