// The server: the event loops that run its connections, and the two ways of stopping.
#include "internal/platform/http/server.hpp"

#include "internal/platform/http/events.hpp"
#include "internal/platform/http/server_core.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dz::http {

namespace detail {

Error serverClosedError() { return Error("http: Server closed", ErrorKind::serverClosed); }

bool transientAcceptError(int err) {
  switch (err) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
    case EOPNOTSUPP:
      return false;
    default:
      return true;
  }
}

bool resourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace detail

struct Server::Impl {
  explicit Impl(ServerConfig c) : core(std::move(c)), loops(detail::makeEventLoops(core)) {}

  detail::ServerCore core;  // first member: outlives the loops and their threads
  std::unique_ptr<detail::EventLoops> loops;
  std::mutex mu;
  bool closed = false;  // shutdown or close has begun
};

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Server::~Server() {
  close();
  impl_->loops->join();
}

const ServerConfig& Server::config() const { return impl_->core.config; }
void Server::setHandler(Handler h) { impl_->core.config.handler = std::move(h); }
const Handler& Server::handler() const { return impl_->core.config.handler; }

Result<void> Server::listenAndServe() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return detail::serverClosedError();
  }
  const std::string& address = impl_->core.config.address;
  auto listener = Listener::listen(address.empty() ? ":80" : address);
  if (!listener) return listener.error();
  return serve(std::move(*listener));
}

Result<void> Server::serve(Listener listener) {
  // Sends use MSG_NOSIGNAL, but sendfile(2) has no such flag.
  static const bool sigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipeIgnored;
  int fd = listener.release();
  if (fd < 0) return failure("http: invalid listener");
  // Accepted sockets inherit this, which saves a setsockopt per connection.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return impl_->loops->serve(fd);  // fails with serverClosed once stopped
}

Result<void> Server::shutdown(std::chrono::milliseconds deadline) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  impl_->loops->stop();
  impl_->core.stopIdle();
  if (impl_->core.waitEmpty(detail::Clock::now() + deadline)) return {};
  return Error("context deadline exceeded", ErrorKind::deadline);
}

void Server::close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  impl_->loops->stop();
  impl_->core.stopAll();
}

}  // namespace dz::http

namespace dz::http {

bool Server::closeAndWait(std::chrono::milliseconds wait) {
  close();
  return impl_->core.waitEmpty(detail::Clock::now() + wait);
}

}  // namespace dz::http
