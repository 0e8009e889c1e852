// The watchdog: a handler that blocks without announcing it (a lock, a slow disk) would stall its
// loop, so every few milliseconds a thread looks at each loop's hold, and a session seen at two looks
// in a row loses its loop to another thread. Private to the server.
#pragma once

#include "internal/platform/http/loop.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dz::http::detail {

class HandOffPool;

class Watchdog {
 public:
  explicit Watchdog(HandOffPool& pool) : pool_(pool) {}

  // Watches the loops of `g` from now on; starts the thread at the first group.
  void watch(const std::shared_ptr<Group>& g);
  // A session has started: the watchdog looks again if it had gone to sleep.
  void sessionStarted() {
    if (asleep_.load(std::memory_order_relaxed)) wake();
  }
  void stop();

 private:
  void wake();
  void loop();
  bool look();  // one look at every loop; true when a session was running

  HandOffPool& pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<Group>> groups_;
  bool end_ = false;
  std::atomic<bool> asleep_{false};
  std::thread thread_;
};

}  // namespace dz::http::detail
