// The server: accepting threads, their reuse, and the two ways of stopping.
//
// Concurrency model: a thread per connection, with reuse. Handlers are synchronous — they do blocking
// file I/O and may stream a download for minutes — so a connection needs a thread of its own while
// its handler runs anyway; letting that thread also do the connection's socket I/O keeps the request
// path free of hand-offs. Idle threads block in accept(2) on the shared listening socket; the one that
// accepts serves the connection to its end and then goes back to accepting. When no idle accepter is
// left, the accepting thread starts another one; when more than max(4, cores) are idle, extra ones exit.
#include "internal/platform/http/server.hpp"

#include "internal/platform/http/conn.hpp"
#include "internal/platform/http/server_core.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <list>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dz::http {

namespace {

using detail::Clock;

Error serverClosed() { return Error("http: Server closed", ErrorKind::serverClosed); }

// Accept failures that say nothing about the listening socket itself.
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

// Running out of descriptors or memory: wait a little before the next try instead of spinning.
bool resourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

struct Server::Impl {
  // One listening socket being served, shared by the threads that accept on it.
  struct AcceptLoop {
    int fd = -1;
    std::size_t idle = 0;       // threads accepting or about to
    std::size_t accepting = 0;  // threads inside accept(2) right now
    bool stop = false;
    std::optional<Error> failure;
  };

  struct Worker {
    std::thread thread;
    bool done = false;
  };

  explicit Impl(ServerConfig c)
      : core(std::move(c)), maxIdle(std::max<std::size_t>(4, std::thread::hardware_concurrency())) {}

  detail::ServerCore core;  // first member: outlives the workers, which are joined in ~Server
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // shutdown or close has begun; nothing is served any more
  std::vector<std::shared_ptr<AcceptLoop>> loops;
  std::list<Worker> workers;
  std::size_t maxIdle;

  void spawn(const std::shared_ptr<AcceptLoop>& loop);
  void work(std::shared_ptr<AcceptLoop> loop, Worker* self);
  void stopLoops();
  void joinAll();
};

// With mu held.
void Server::Impl::spawn(const std::shared_ptr<AcceptLoop>& loop) {
  // Threads that have finished are joined here, so the list stays as long as the pool.
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->done) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
  Worker& w = workers.emplace_back();
  ++loop->idle;
  try {
    w.thread = std::thread(&Impl::work, this, loop, &w);
  } catch (const std::system_error&) {
    // No thread: the connections already being served still end and free theirs.
    --loop->idle;
    workers.pop_back();
  }
}

void Server::Impl::work(std::shared_ptr<AcceptLoop> loop, Worker* self) {
  detail::ConnServer conn(core);
  auto backoff = std::chrono::milliseconds(5);
  std::unique_lock lock(mu);
  bool countedIdle = true;
  while (!loop->stop) {
    ++loop->accepting;
    lock.unlock();
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(loop->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    int err = errno;
    Clock::time_point acceptedAt = Clock::now();
    lock.lock();
    if (--loop->accepting == 0) cv.notify_all();
    if (fd < 0) {
      if (loop->stop) break;
      if (!transientAcceptError(err)) {
        loop->failure = sysError("accept", err);
        loop->stop = true;
        cv.notify_all();
        break;
      }
      if (resourceShortage(err)) {
        lock.unlock();
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        lock.lock();
      }
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    countedIdle = false;
    if (--loop->idle == 0 && !loop->stop) spawn(loop);
    lock.unlock();

    conn.serve(fd, peer, acceptedAt);

    lock.lock();
    if (loop->stop || loop->idle >= maxIdle) break;
    ++loop->idle;
    countedIdle = true;
  }
  if (countedIdle) --loop->idle;
  self->done = true;
}

// With mu held. Shutting a listening socket down makes the accept(2) calls blocked on it return.
void Server::Impl::stopLoops() {
  closed = true;
  for (auto& loop : loops) {
    if (!loop->stop) {
      loop->stop = true;
      ::shutdown(loop->fd, SHUT_RDWR);
    }
  }
  cv.notify_all();
}

void Server::Impl::joinAll() {
  std::unique_lock lock(mu);
  while (!workers.empty()) {
    std::list<Worker> batch;
    batch.swap(workers);
    lock.unlock();
    for (auto& w : batch) w.thread.join();
    lock.lock();
  }
}

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Server::~Server() {
  close();
  impl_->joinAll();
}

const ServerConfig& Server::config() const { return impl_->core.config; }
void Server::setHandler(Handler h) { impl_->core.config.handler = std::move(h); }
const Handler& Server::handler() const { return impl_->core.config.handler; }

Result<void> Server::listenAndServe() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return serverClosed();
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

  Impl& s = *impl_;
  auto loop = std::make_shared<Impl::AcceptLoop>();
  std::unique_lock lock(s.mu);
  if (s.closed) return serverClosed();  // the listener closes as it goes out of scope
  loop->fd = listener.release();
  if (loop->fd < 0) return failure("http: invalid listener");
  s.loops.push_back(loop);
  s.spawn(loop);
  s.cv.wait(lock, [&] { return loop->stop; });
  ::shutdown(loop->fd, SHUT_RDWR);
  // The descriptor may be closed once no thread is inside accept(2) on it.
  s.cv.wait(lock, [&] { return loop->accepting == 0; });
  ::close(loop->fd);
  s.loops.erase(std::find(s.loops.begin(), s.loops.end(), loop));
  if (loop->failure) return *loop->failure;
  return serverClosed();
}

Result<void> Server::shutdown(std::chrono::milliseconds deadline) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopLoops();
  }
  impl_->core.stopIdle();
  if (impl_->core.waitEmpty(Clock::now() + deadline)) return {};
  return Error("context deadline exceeded", ErrorKind::deadline);
}

void Server::close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopLoops();
  }
  impl_->core.stopAll();
}

}  // namespace dz::http
