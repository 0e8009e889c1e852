// The acceptor and balancer. The listening socket is in every loop's epoll set (EPOLLEXCLUSIVE,
// level-triggered), and one loop at a time goes into accept4. A loop that accepts a connection while
// it serves clearly more than the lightest loop hands the connection over (lighterLoop), so that
// connections spread over the loops.
#include "internal/platform/http/acceptor.hpp"

#include "internal/platform/http/events.hpp"
#include "internal/platform/http/loop_runner.hpp"

#include <algorithm>
#include <cerrno>

namespace dz::http::detail {

namespace {

using std::chrono::milliseconds;

// Connections accepted per readiness of the listener. Accepting until EAGAIN, each new connection
// served at once, starves those already accepted under connection churn; the listener is
// level-triggered, so the rest come in the next round. With several loops a loop takes one and
// leaves the rest to the others, which take them while it serves that one; a loop alone saves an
// epoll_wait per connection with a burst (see bench/README.md, "The engine's figures").
constexpr int kAcceptBurst = 16;
// How long another loop's mark in Group::acceptingSince holds, in clock ticks: accept4 takes a few
// microseconds.
constexpr Clock::rep kAcceptMark = Clock::duration(std::chrono::microseconds(20)).count();
// A loop that accepts a connection while it serves more than this many above the lightest loop hands
// the connection to that loop (see lighterLoop). 2 rather than 1: under connection churn each
// hand-over moves a connection to another CPU for one request, and keep-alive clients are served as
// fast either way.
constexpr std::size_t kBalanceSlack = 2;

}  // namespace

bool Acceptor::acceptAll(Loop& loop) {
  Group& g = loop.group;
  const int burst = g.loops.size() > 1 ? 1 : kAcceptBurst;
  for (int accepted = 0; accepted < burst && loop.listening && !loop.paused;) {
    if (g.stop.load(std::memory_order_acquire)) {
      stopListening(loop);
      break;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // A loop that finds another accepting leaves the connections to it: the listener is
    // level-triggered, so what is left comes up again at its next epoll_wait. Only for a while:
    // the other may have been preempted on its way out of accept4, its mark still set, and no
    // loop would accept meanwhile. The mark is only advice: two loops that race past it both
    // accept.
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const Clock::rep since = g.acceptingSince.load(std::memory_order_relaxed);
    if (since != 0 && now - since < kAcceptMark) break;
    g.acceptingSince.store(now, std::memory_order_relaxed);
    int fd = ::accept4(g.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    int err = errno;
    g.acceptingSince.store(0, std::memory_order_relaxed);
    if (fd < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK) break;  // another loop took it, or none is left
      if (g.stop.load(std::memory_order_acquire)) continue;
      if (resourceShortage(err)) {
        pauseAccepting(loop);
      } else if (!transientAcceptError(err)) {
        g.fail(sysError("accept", err));
      }
      continue;
    }
    ++accepted;
    loop.backoff = kFirstBackoff;
    if (Loop* to = lighterLoop(loop)) {
      handTo(*to, fd, peer, Clock::now());
      continue;
    }
    LoopConn& c = runner_.newConn(loop);
    if (!c.conn.open(fd, peer, Clock::now())) {
      LoopRunner::recycle(loop, c);
      continue;
    }
    // The request is often there already: read it now rather than after another epoll_wait.
    if (!runner_.session(loop, c)) return false;
  }
  return true;
}

// Whichever loop wakes first takes new connections, so they bunch up, and the loops with many answer
// at a fraction of the pace of the whole. A loop serving clearly more than the lightest one hands
// that one the connection instead; the loads are read without a lock, so the choice is only nearly
// right.
Loop* Acceptor::lighterLoop(Loop& loop) {
  const auto& loops = loop.group.loops;
  if (loops.size() < 2) return nullptr;
  const std::size_t own = loop.load.load(std::memory_order_relaxed);
  if (own <= kBalanceSlack) return nullptr;
  Loop* lightest = nullptr;
  std::size_t least = own - kBalanceSlack;
  for (const auto& other : loops) {
    if (other.get() == &loop || !other->accepting.load(std::memory_order_relaxed)) continue;
    std::size_t n = other->load.load(std::memory_order_relaxed);
    if (n < least) {
      least = n;
      lightest = other.get();
    }
  }
  return lightest;
}

// The receiving loop counts the connection at once, so that acceptors racing for the lightest loop
// see it grow. Its thread opens it before it next waits, or, when it waits already, once the eventfd
// wakes it: under connection churn most loops are busy, and a poke each would cost a write and a
// wake-up.
void Acceptor::handTo(Loop& to, int fd, const sockaddr_storage& peer, Clock::time_point acceptedAt) {
  to.load.fetch_add(1, std::memory_order_relaxed);
  bool wake;
  {
    std::lock_guard lock(to.mu);
    to.handed.push_back(Handed{UniqueFd(fd), peer, acceptedAt});
    wake = to.waiting.load(std::memory_order_relaxed);
  }
  if (wake) to.poke();
}

void Acceptor::stopListening(Loop& loop) {
  if (!loop.listening) return;
  loop.accepting.store(false, std::memory_order_relaxed);
  if (!loop.paused) ::epoll_ctl(loop.ep.get(), EPOLL_CTL_DEL, loop.group.fd, nullptr);
  loop.listening = false;
  loop.group.letGo();
}

// Out of descriptors or memory: this loop stops accepting for a while instead of spinning.
void Acceptor::pauseAccepting(Loop& loop) {
  ::epoll_ctl(loop.ep.get(), EPOLL_CTL_DEL, loop.group.fd, nullptr);
  loop.paused = true;
  loop.resumeAt = Clock::now() + loop.backoff;
  loop.backoff = std::min(loop.backoff * 2, milliseconds(1000));
}

void Acceptor::resumeAccepting(Loop& loop) {
  loop.paused = false;
  if (!loop.listening) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &listenerTag;
  if (::epoll_ctl(loop.ep.get(), EPOLL_CTL_ADD, loop.group.fd, &ev) != 0) pauseAccepting(loop);
}

}  // namespace dz::http::detail
