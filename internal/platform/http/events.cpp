// How the server runs its connections: event loops, and the hand-off of a loop when a request would
// block. Start here to find your way through the HTTP layer.
//
// Loops. One loop per CPU the process may run on, each an epoll set run by one thread at a time
// (Loop, loop.hpp). The units that share them, each in a file of its own:
//  - the loop runner (loop_runner.cpp): what a loop's thread does with its events, connections and
//    deadlines; a small reply is answered inline, on that thread;
//  - the acceptor and balancer (acceptor.cpp): new connections off the listening socket, spread over
//    the loops;
//  - the hand-off pool (handoff_pool.cpp): the threads that run loops, and the hand-off of a loop to
//    another thread when a request would block;
//  - the watchdog (watchdog.cpp): a loop held too long by a handler that blocks unannounced is handed
//    off the same way.
// This file puts them together for each listening socket, and stops them.
//
// Who owns what: a loop's state (its event batch, waiting lists, open and recycled connections,
// the request states its connections take while a request is in progress) belongs to the thread
// running it. Whoever turns a session's token into kStolen (the session's own
// thread, a handler's thread, the watchdog) hands the loop off, and the session's thread, seeing its
// token gone at the end, touches the loop no more.
#include "internal/platform/http/events.hpp"

#include "internal/platform/http/handoff_pool.hpp"
#include "internal/platform/http/loop_runner.hpp"
#include "internal/platform/http/watchdog.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/eventfd.h>

namespace dz::http::detail {

void Group::stopAll() {
  if (stop.exchange(true)) return;
  ::shutdown(fd, SHUT_RDWR);
  for (auto& loop : loops) loop->poke();
  { std::lock_guard lock(mu_); }  // a waitLetGo() that has just seen no stop sleeps by now
  letGo_.notify_all();
}

void Group::fail(Error e) {
  {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(e);
  }
  stopAll();
}

void Group::letGo() {
  {
    std::lock_guard lock(mu_);
    ++acks_;
  }
  letGo_.notify_all();
}

std::optional<Error> Group::waitLetGo() {
  std::unique_lock lock(mu_);
  letGo_.wait(lock, [&] { return stop.load() && acks_ == loops.size(); });
  return failure_;
}

namespace {

class EventModel final : public EventLoops {
 public:
  explicit EventModel(ServerCore& core) : core_(core), runner_(core, watchdog_), pool_(runner_), watchdog_(pool_) {}
  ~EventModel() override = default;

  Result<void> serve(int fd) override;
  void stop() override;
  void join() override;

 private:
  Result<void> makeLoops(Group& g);
  std::size_t startLoops(const std::shared_ptr<Group>& g);

  ServerCore& core_;
  LoopRunner runner_;
  HandOffPool pool_;
  Watchdog watchdog_;
  std::mutex mu_;  // stopped_ and groups_
  bool stopped_ = false;
  std::vector<std::weak_ptr<Group>> groups_;
};

Result<void> EventModel::serve(int fd) {
  // Closed on every way out; by then every loop has let go of it (or never took it).
  UniqueFd listener(fd);
  // Loops race for new connections: accept4 must not block in the ones that lose.
  if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return sysError("fcntl", errno);
  }
  auto g = std::make_shared<Group>(pool_, fd);
  if (auto made = makeLoops(*g); !made) return made;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return serverClosedError();
    if (startLoops(g) == 0) return failure("http: no thread for an event loop");
    std::erase_if(groups_, [](const std::weak_ptr<Group>& w) { return w.expired(); });
    groups_.push_back(g);
    watchdog_.watch(g);
  }
  // The descriptor may be closed once every loop has let go of it.
  std::optional<Error> failed = g->waitLetGo();
  return failed ? *failed : serverClosedError();
}

Result<void> EventModel::makeLoops(Group& g) {
  std::size_t n = core_.config.eventLoops > 0 ? core_.config.eventLoops : cpusAvailable();
  for (std::size_t i = 0; i < n; ++i) {
    auto& loop = *g.loops.emplace_back(std::make_unique<Loop>(g));
    loop.ep.reset(::epoll_create1(EPOLL_CLOEXEC));
    loop.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = &wakeTag;
    epoll_event listen{};
    listen.events = EPOLLIN | EPOLLEXCLUSIVE;
    listen.data.ptr = &listenerTag;
    if (!loop.ep || !loop.wake || ::epoll_ctl(loop.ep.get(), EPOLL_CTL_ADD, loop.wake.get(), &wake) != 0 ||
        ::epoll_ctl(loop.ep.get(), EPOLL_CTL_ADD, g.fd, &listen) != 0) {
      int err = errno;
      g.loops.clear();
      return sysError("epoll", err);
    }
  }
  return {};
}

// A thread for each loop; a loop without one lets go of the listener at once and never runs. With
// mu_ held, so that stop() finds the group once it runs.
std::size_t EventModel::startLoops(const std::shared_ptr<Group>& g) {
  std::size_t started = 0;
  for (auto& loop : g->loops) {
    loop->accepting.store(true, std::memory_order_relaxed);
    if (pool_.spawn(g, loop.get())) {
      ++started;
      continue;
    }
    loop->accepting.store(false, std::memory_order_relaxed);
    ::epoll_ctl(loop->ep.get(), EPOLL_CTL_DEL, g->fd, nullptr);
    loop->listening = false;
    g->letGo();
  }
  return started;
}

void EventModel::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (auto& weak : groups_) {
    if (auto g = weak.lock()) g->stopAll();
  }
}

void EventModel::join() {
  pool_.joinAll();
  watchdog_.stop();
}

}  // namespace

std::unique_ptr<EventLoops> makeEventLoops(ServerCore& core) { return std::make_unique<EventModel>(core); }

}  // namespace dz::http::detail
