// The state the engine's units share: a loop (an epoll set and what its running thread keeps), its
// connections, and the group of loops of one listening socket. events.cpp tells how the units use
// it. Private to the server.
#pragma once

#include "internal/platform/base/unique_fd.hpp"
#include "internal/platform/http/conn.hpp"
#include "internal/platform/log/log.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace dz::http::detail {

class HandOffPool;
struct Loop;
struct Group;

constexpr std::uint64_t kStolen = ~std::uint64_t{0};  // Loop::hold once a session has lost its loop
constexpr int kBatch = 64;                             // events per epoll_wait
constexpr std::chrono::milliseconds kFirstBackoff{5};  // accepting paused when out of descriptors

// epoll data of the descriptors that are not connections.
inline char listenerTag, wakeTag;

struct LoopConn;

// Connections waiting for bytes, earliest deadline first. They share one time-out, so a new one
// nearly always goes at the end; insert walks back from there.
class WaitList {
 public:
  void insert(LoopConn& c, Clock::time_point deadline);
  void remove(LoopConn& c);
  LoopConn* front() const { return head_; }

 private:
  LoopConn* head_ = nullptr;
  LoopConn* tail_ = nullptr;
};

// A connection as its loop sees it; owned by the loop (Loop::open) from accept to close.
struct LoopConn final : ConnHost {
  explicit LoopConn(ServerCore& core) : conn(core) { conn.setHost(this); }
  // Whether the request may block now: it may once the loop is no longer its session's, handed off
  // to another thread first when it still is.
  bool mayBlock() override;

  Conn conn;
  Loop* loop = nullptr;
  std::size_t slot = 0;                 // its index in Loop::open
  std::atomic<std::uint64_t> token{0};  // of the session serving it
  Step returned = Step::wait;           // how a session that lost its loop ended
  bool registered = false;              // in the loop's epoll set
  bool writable = false;                // registered for EPOLLOUT too (while sending a file tail)
  bool away = false;  // served by a thread that lost the loop: the loop leaves it alone until it is back
  WaitList* list = nullptr;             // while waiting with a deadline
  LoopConn* prev = nullptr;
  LoopConn* next = nullptr;
  Clock::time_point deadline;
};

// A connection accepted by one loop for another.
struct Handed {
  UniqueFd fd;
  sockaddr_storage peer;
  Clock::time_point acceptedAt;
};

struct Loop {
  explicit Loop(Group& g) : group(g) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  Group& group;
  UniqueFd ep;
  UniqueFd wake;  // eventfd: connections given back, stop

  // The running thread's.
  std::array<epoll_event, kBatch> events{};
  int count = 0;  // events in the batch
  int next = 0;   // the next one to handle; a thread taking the loop over goes on from here
  WaitList headers, idle, lingering, sending, draining;
  std::vector<std::unique_ptr<LoopConn>> open;  // open connections, waiting, served or given back
  std::size_t peak = 0;  // the most open connections since memory was last given back
  Clock::time_point trimAt = kNoDeadline;  // when to give back the memory of a burst that has ended
  std::vector<std::unique_ptr<LoopConn>> recycled;
  RequestStates states;  // of the requests in progress here, and a few spares
  bool listening = true;
  bool paused = false;  // accepting paused after running out of descriptors
  Clock::time_point resumeAt;
  std::chrono::milliseconds backoff = kFirstBackoff;
  std::uint64_t sessions = 0;
  // The log lines of the turn, written when it ends; a thread that takes the loop over writes what
  // the thread that lost it had gathered.
  dz::log::Batch log;

  std::atomic<std::uint64_t> hold{0};  // token of the session running inline, 0 or kStolen
  std::uint64_t seen = 0;              // the watchdog's last look at hold (the watchdog's own)

  std::mutex mu;
  std::deque<LoopConn*> returned;  // served by threads that lost the loop
  std::deque<Handed> handed;       // accepted by other loops for this one
  std::atomic<bool> waiting{false};  // in epoll_wait: a connection handed over needs a poke

  // Whether the running thread may wait in epoll: no connection has been handed over meanwhile.
  bool mayWait() {
    std::lock_guard lock(mu);
    if (!handed.empty()) return false;
    waiting.store(true, std::memory_order_relaxed);
    return true;
  }

  // Read by the other loops' acceptors, so on a cache line of their own (the last: the struct's size
  // is a multiple of the alignment).
  alignas(64) std::atomic<std::size_t> load{0};  // connections served here or handed to this loop
  std::atomic<bool> accepting{false};            // has a thread and takes new connections

  void poke() {
    std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
};

// One listening socket and its loops.
struct Group : std::enable_shared_from_this<Group> {
  Group(HandOffPool& p, int listener) : pool(p), fd(listener) {}

  // Shutting the listening socket down refuses new connections at once; the loops hear of the stop
  // through their eventfd and let go of the listener.
  void stopAll();
  // The listener has failed: the first failure is what serve() returns.
  void fail(Error e);
  // A loop has let go of the listener.
  void letGo();
  // Until every loop has let go of the listener after a stop; the first failure, if any.
  std::optional<Error> waitLetGo();

  HandOffPool& pool;
  int fd;
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<bool> stop{false};
  // When a loop went into accept4 on the listener (clock ticks), 0 when none is in it: loops that
  // call it at once sleep on the socket's lock in the kernel.
  alignas(64) std::atomic<Clock::rep> acceptingSince{0};

 private:
  std::mutex mu_;
  std::condition_variable letGo_;
  std::size_t acks_ = 0;  // loops that have let go of the listener
  std::optional<Error> failure_;
};

}  // namespace dz::http::detail
