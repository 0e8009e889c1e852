// The hand-off pool. A request that would block (a socket wait in the middle of a reply or a body,
// announced by socket_io.cpp's WaitHook::beforeWait, or a long or streaming reply its handler
// announces) asks its loop whether it may (LoopConn::mayBlock); the loop is then handed off: a spare
// thread, or a new one, is found first, and only then is the loop taken from the session (its token
// in Loop::hold turned into kStolen) and given to that thread, which goes on with epoll_wait on the
// same set. The session's thread finishes the request in the blocking style, with poll and
// deadlines; the connection then goes back to its loop (a queue and an eventfd), which re-arms it,
// and the thread becomes a spare. When no thread can be had (the system's limit), the session keeps
// the loop and mayBlock says no: the socket wait fails at once and the connection closes, so that the
// loop goes on serving everything that does not block.
#include "internal/platform/http/handoff_pool.hpp"

#include "internal/platform/http/loop_runner.hpp"

#include <algorithm>
#include <sched.h>
#include <system_error>

namespace dz::http::detail {

std::size_t cpusAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

HandOffPool::HandOffPool(LoopRunner& runner) : runner_(runner), maxSpares_(std::max<std::size_t>(4, cpusAvailable())) {}

// The thread is found first and the loop taken only then: a loop is never left without a thread.
// When none can be had (the system's limit on threads), the session keeps the loop and its request
// may not block (see ConnHost::mayBlock), so that the loop goes on serving what does not.
bool HandOffPool::handOff(Loop& loop, std::uint64_t token) {
  std::lock_guard lock(mu_);
  bool spare = false;
  Worker* w = takeThread(spare);
  if (w == nullptr) return loop.hold.load(std::memory_order_acquire) != token;
  if (!loop.hold.compare_exchange_strong(token, kStolen, std::memory_order_acq_rel)) {
    // Taken by someone else meanwhile, or the session has ended. A new thread finds no loop and
    // becomes a spare by itself.
    if (spare) spares_.push_back(w);
    return true;
  }
  w->group = loop.group.shared_from_this();
  w->loop = &loop;
  w->cv.notify_one();
  return true;
}

// A spare (`spare` set), or a new thread that, once it runs, finds its loop set or becomes a spare.
HandOffPool::Worker* HandOffPool::takeThread(bool& spare) {
  if (!spares_.empty()) {
    Worker* w = spares_.back();
    spares_.pop_back();
    spare = true;
    return w;
  }
  joinFinished();
  Worker& w = workers_.emplace_back();
  try {
    w.thread = std::thread(&HandOffPool::work, this, &w, nullptr, nullptr);
    return &w;
  } catch (const std::system_error&) {
    workers_.pop_back();
    return nullptr;
  }
}

// The loop is handed to the thread as it starts, not through the worker under mu_: the server holds
// its own lock while it starts every loop, and a thread that waited for mu_ would serve only once
// every loop had its thread.
bool HandOffPool::spawn(std::shared_ptr<Group> g, Loop* loop) {
  std::lock_guard lock(mu_);
  joinFinished();
  Worker& w = workers_.emplace_back();
  try {
    w.thread = std::thread(&HandOffPool::work, this, &w, loop, std::move(g));
    return true;
  } catch (const std::system_error&) {
    workers_.pop_back();
    return false;
  }
}

// Joins and drops the workers that have finished, so that the list stays as long as the pool.
void HandOffPool::joinFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void HandOffPool::joinAll() {
  std::unique_lock lock(mu_);
  finishing_ = true;
  for (Worker* w : spares_) w->cv.notify_one();
  while (!workers_.empty()) {
    std::list<Worker> batch;
    batch.swap(workers_);
    lock.unlock();
    for (auto& w : batch) w.thread.join();
    lock.lock();
  }
}

// A thread runs a loop until it loses it or the loop ends, then waits as a spare for another one.
// `first`: the loop it was started for (no other thread knows the worker yet), run without mu_.
void HandOffPool::work(Worker* self, Loop* first, std::shared_ptr<Group> group) {
  if (first != nullptr) {
    runner_.run(*first);
    group.reset();
  }
  std::unique_lock lock(mu_);
  for (;;) {
    if (self->loop != nullptr) {
      std::shared_ptr<Group> g = std::move(self->group);
      Loop* loop = std::exchange(self->loop, nullptr);
      lock.unlock();
      runner_.run(*loop);
      g.reset();
      lock.lock();
      continue;
    }
    if (finishing_ || spares_.size() >= maxSpares_) break;
    spares_.push_back(self);
    self->cv.wait(lock, [&] { return self->loop != nullptr || finishing_; });
    if (self->loop == nullptr) {
      std::erase(spares_, self);
      break;
    }
  }
  self->done = true;
}

}  // namespace dz::http::detail
