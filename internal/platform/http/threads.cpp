// The thread model: a thread per connection, with reuse. A connection's thread does its socket I/O
// and runs its handler, so the request path has no hand-offs, but every connection costs a thread
// that sleeps in poll between requests. Idle threads block in accept(2) on the shared listening
// socket; the one that accepts serves the connection to its end and then goes back to accepting.
// When no idle accepter is left, the accepting thread starts another one; when more than
// max(4, cores) are idle, extra ones exit.
#include "internal/platform/http/conn.hpp"
#include "internal/platform/http/model.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dz::http::detail {

namespace {

class ThreadModel final : public Model {
 public:
  explicit ThreadModel(ServerCore& core)
      : core_(core), maxIdle_(std::max<std::size_t>(4, std::thread::hardware_concurrency())) {}

  Result<void> serve(int fd) override;
  void stop() override;
  void join() override;

 private:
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

  void spawn(const std::shared_ptr<AcceptLoop>& loop);
  void work(std::shared_ptr<AcceptLoop> loop, Worker* self);

  ServerCore& core_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<AcceptLoop>> loops_;
  std::list<Worker> workers_;
  std::size_t maxIdle_;
};

// With mu_ held.
void ThreadModel::spawn(const std::shared_ptr<AcceptLoop>& loop) {
  joinFinished(workers_);
  Worker& w = workers_.emplace_back();
  ++loop->idle;
  try {
    w.thread = std::thread(&ThreadModel::work, this, loop, &w);
  } catch (const std::system_error&) {
    // No thread: the connections already being served still end and free theirs.
    --loop->idle;
    workers_.pop_back();
  }
}

void ThreadModel::work(std::shared_ptr<AcceptLoop> loop, Worker* self) {
  Conn conn(core_);
  auto backoff = std::chrono::milliseconds(5);
  std::unique_lock lock(mu_);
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
    if (--loop->accepting == 0) cv_.notify_all();
    if (fd < 0) {
      if (loop->stop) break;
      if (!transientAcceptError(err)) {
        loop->failure = sysError("accept", err);
        loop->stop = true;
        cv_.notify_all();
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

    if (conn.open(fd, peer, acceptedAt)) conn.serveToEnd();

    lock.lock();
    if (loop->stop || loop->idle >= maxIdle_) break;
    ++loop->idle;
    countedIdle = true;
  }
  if (countedIdle) --loop->idle;
  self->done = true;
}

Result<void> ThreadModel::serve(int fd) {
  auto loop = std::make_shared<AcceptLoop>();
  loop->fd = fd;
  std::unique_lock lock(mu_);
  if (stopped_) {
    ::close(fd);
    return serverClosedError();
  }
  loops_.push_back(loop);
  spawn(loop);
  cv_.wait(lock, [&] { return loop->stop; });
  ::shutdown(loop->fd, SHUT_RDWR);
  // The descriptor may be closed once no thread is inside accept(2) on it.
  cv_.wait(lock, [&] { return loop->accepting == 0; });
  ::close(loop->fd);
  loops_.erase(std::find(loops_.begin(), loops_.end(), loop));
  if (loop->failure) return *loop->failure;
  return serverClosedError();
}

// Shutting a listening socket down makes the accept(2) calls blocked on it return.
void ThreadModel::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (auto& loop : loops_) {
    if (!loop->stop) {
      loop->stop = true;
      ::shutdown(loop->fd, SHUT_RDWR);
    }
  }
  cv_.notify_all();
}

void ThreadModel::join() {
  std::unique_lock lock(mu_);
  joinAll(workers_, lock);
}

}  // namespace

std::unique_ptr<Model> makeThreadModel(ServerCore& core) { return std::make_unique<ThreadModel>(core); }

}  // namespace dz::http::detail
