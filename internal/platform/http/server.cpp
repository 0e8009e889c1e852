// The server: the model that runs its connections, and the two ways of stopping.
#include "internal/platform/http/server.hpp"

#include "internal/platform/http/model.hpp"
#include "internal/platform/http/server_core.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dz::http {

// The default model, chosen by measurement: see the comment at the end of this file.
ServerConfig::Model ServerConfig::defaultModel() {
#if defined(DAZUVURAR_HTTP_MODEL_THREADS)
  return Model::threads;
#else
  return Model::events;
#endif
}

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
  explicit Impl(ServerConfig c) : core(std::move(c)) {
    model = core.config.model == ServerConfig::Model::threads ? detail::makeThreadModel(core)
                                                              : detail::makeEventModel(core);
  }

  detail::ServerCore core;  // first member: outlives the model and its threads
  std::unique_ptr<detail::Model> model;
  std::mutex mu;
  bool closed = false;  // shutdown or close has begun
};

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Server::~Server() {
  close();
  impl_->model->join();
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
  return impl_->model->serve(fd);  // fails with serverClosed once stopped
}

Result<void> Server::shutdown(std::chrono::milliseconds deadline) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  impl_->model->stop();
  impl_->core.stopIdle();
  if (impl_->core.waitEmpty(detail::Clock::now() + deadline)) return {};
  return Error("context deadline exceeded", ErrorKind::deadline);
}

void Server::close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  impl_->model->stop();
  impl_->core.stopAll();
}

}  // namespace dz::http
