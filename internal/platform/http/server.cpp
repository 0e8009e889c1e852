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

// The default is the event model, by measurement (bench/run.sh scenarios, both servers on 2 CPUs,
// wrk -t4 -c64, best of 12 rounds of 3 s over three runs; req/s, then p99 ms, as nginx with 2
// workers = 1):
//
//   scenario            events        threads
//   small page          1.05  0.80    0.75  3.47
//   nested asset        0.91  0.65    0.84  7.23
//   fallback            1.16  1.05    0.89  1.84
//   304 revalidation    1.00  1.46    0.76  2.76
//   large file (50 MB)  1.14  0.90    1.27  0.94   (bandwidth-bound: single rounds varied 3x)
//   connection churn    1.22  0.81    1.06  25.1
//
// Small replies answered on the loop's thread cost no thread switch; a thread per connection wakes a
// thread per request, and with 64 of them on 2 CPUs the latency tail is several times longer.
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
