// The watchdog. Whoever turns a session's token into kStolen (the session's own thread, a handler's
// thread, this one) hands the loop off, and the session's thread, seeing its token gone at the end,
// touches the loop no more.
#include "internal/platform/http/watchdog.hpp"

#include "internal/platform/http/handoff_pool.hpp"

#include <algorithm>
#include <system_error>

namespace dz::http::detail {

namespace {

constexpr std::chrono::milliseconds kTick{5};  // the period of the looks
constexpr int kQuietTicks = 200;  // looks without a running session before the watchdog sleeps

}  // namespace

void Watchdog::watch(const std::shared_ptr<Group>& g) {
  std::lock_guard lock(mu_);
  std::erase_if(groups_, [](const std::weak_ptr<Group>& w) { return w.expired(); });
  groups_.push_back(g);
  if (thread_.joinable() || end_) return;
  try {
    thread_ = std::thread(&Watchdog::loop, this);
  } catch (const std::system_error&) {
    // Without it only handlers that block unannounced stall their loop.
  }
}

void Watchdog::stop() {
  {
    std::lock_guard lock(mu_);
    end_ = true;
    asleep_ = false;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::wake() {
  if (!asleep_.exchange(false)) return;
  std::lock_guard lock(mu_);
  cv_.notify_one();
}

void Watchdog::loop() {
  std::unique_lock lock(mu_);
  int quiet = 0;
  while (!end_) {
    if (quiet >= kQuietTicks) {
      // Nothing runs: sleep until a session starts (see sessionStarted).
      asleep_ = true;
      cv_.wait(lock, [&] { return !asleep_ || end_; });
      quiet = 0;
      continue;
    }
    cv_.wait_for(lock, kTick);
    quiet = look() ? 0 : quiet + 1;
  }
}

// A session seen at two looks in a row has run inline too long. With mu_ held.
bool Watchdog::look() {
  bool busy = false;
  for (auto& weak : groups_) {
    auto g = weak.lock();
    if (!g) continue;
    for (auto& loop : g->loops) {
      std::uint64_t h = loop->hold.load(std::memory_order_acquire);
      if (h == 0 || h == kStolen) {
        loop->seen = 0;
        continue;
      }
      busy = true;
      // Without a thread to take over, the loop stays with its session: its socket waits fail.
      if (h == loop->seen && pool_.handOff(*loop, h) && loop->hold.load(std::memory_order_relaxed) == kStolen) {
        h = 0;
      }
      loop->seen = h;
    }
  }
  return busy;
}

}  // namespace dz::http::detail
