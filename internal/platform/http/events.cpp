// How the server runs its connections: event loops, and the hand-off of a loop when a request would
// block. Start here to find your way through the HTTP layer.
//
// Loops. One loop per CPU the process may run on, each an epoll set run by one thread at a time;
// the listening socket is in every set (EPOLLEXCLUSIVE, level-triggered; one loop at a time in
// accept4), connections are registered once, edge-triggered, for reading. On readiness the loop's
// thread reads what is there (Conn::step, conn.cpp) and, once a request's header is complete, runs
// the handler itself: a small reply costs no thread switch.
// A loop that accepts a connection while it serves clearly more than the lightest loop hands the
// connection over (EventModel::lighterLoop), so that connections spread over the loops.
// A loop that has just served polls its set a little longer, yielding the CPU between polls, before
// it sleeps (kPollsBeforeSleep): under load most requests then find their loop awake.
// Waiting for bytes (between requests, inside a header, while lingering after a malformed request,
// for the rest of a body its handler left unread) always happens here, in epoll, with the deadline in one of the loop's wait lists; so does waiting
// for room in the socket for the file part that ends a reply (a large file: Writer::sendTail). That
// part goes out a bounded turn at a time, the connection going behind the others ready between turns.
//
// Hand-off, in three steps:
//  1. socket wait: a request needs to wait for its socket in the middle of a reply or a body
//     (socket_io.cpp calls WaitHook::beforeWait just before it would poll), or its handler
//     announces a long or streaming reply (context(), flush(), clearWriteDeadline());
//  2. mayBlock: the connection asks its loop (EvConn::mayBlock) whether it may block now;
//  3. handOff: a spare thread, or a new one, is found first, and only then is the loop taken from
//     the session (its token in Loop::hold turned into kStolen) and given to that thread, which goes
//     on with epoll_wait on the same set. This thread finishes the request in the blocking style,
//     with poll and deadlines; the connection then goes back to its loop (a queue and an eventfd),
//     which re-arms it, and the thread becomes a spare. When no thread can be had (the system's
//     limit), the session keeps the loop and mayBlock says no: the socket wait fails at once and
//     the connection closes, so that the loop goes on serving everything that does not block.
//
// Watchdog. A handler that blocks without announcing it (a lock, a slow disk) would stall its loop:
// every few milliseconds a watchdog thread looks at each loop's hold, and a session seen at two
// looks in a row loses its loop the same way (step 3).
//
// Who owns what: a loop's state (its event batch, waiting lists, recycled connections) belongs to
// the thread running it. Whoever turns a session's token into kStolen (the session's own thread, a
// handler's thread, the watchdog) hands the loop off, and the session's thread, seeing its token
// gone at the end, touches the loop no more.
#include "internal/platform/http/conn.hpp"
#include "internal/platform/http/events.hpp"

#include "internal/platform/base/unique_fd.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <list>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dz::http::detail {

namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t kStolen = ~std::uint64_t{0};  // Loop::hold once a session has lost its loop
constexpr int kBatch = 64;                             // events per epoll_wait
// Connections accepted per readiness of the listener. Accepting until EAGAIN, each new connection
// served at once, starved those already accepted under connection churn (p99 0.5-1.3 s against
// about 2 ms with a bound); the listener is level-triggered, so the rest come in the next round.
// With several loops a loop takes one and leaves the rest to the others, which take them while it
// serves that one (connection churn on 11 CPUs: 68-76 k req/s at a p99 of 1.05-1.15 ms against
// 62-66 k at 1.6-2.1 ms with the burst); a loop alone saves an epoll_wait per connection with it.
constexpr int kAcceptBurst = 16;
// How long another loop's mark in Group::acceptingSince holds, in clock ticks: accept4 takes a few
// microseconds.
constexpr Clock::rep kAcceptMark = Clock::duration(std::chrono::microseconds(20)).count();
// A loop that accepts a connection while it serves more than this many above the lightest loop hands
// the connection to that loop (see EventModel::lighterLoop). 2 rather than 1: under connection churn
// each hand-over moves a connection to another CPU for one request (churn on 11 CPUs: 51.5-53.7 k
// req/s with 1, 53.5-54.6 k with 2, 54.7-55.4 k without hand-overs), and keep-alive clients are
// served as fast either way.
constexpr std::size_t kBalanceSlack = 2;
// Polls, each after a sched_yield, before a loop that has just served goes to sleep in epoll. A sleep
// costs a wake-up for the next request: a context switch here and an inter-processor interrupt on
// the client's side, each several microseconds on a virtual machine, and the client's CPU pays it as
// it sends. Yielding gives the CPU to any thread that wants it meanwhile, so the polls use only
// time nobody else would; an idle loop (woken by nothing, or by a deadline) sleeps at once.
constexpr int kPollsBeforeSleep = 50;
constexpr std::size_t kKeptConns = 64;                 // connection objects a loop keeps for reuse
// After a burst of connections the memory they took stays with the allocator, which keeps it for
// later allocations rather than give it back. A loop whose connections have fallen to half a peak
// of at least this many (past what it keeps for reuse) asks the allocator to give the free memory
// back to the system, once it has been quiet for kTrimDelay.
constexpr std::size_t kBurstConns = 2 * kKeptConns;
constexpr milliseconds kTrimDelay{1000};
constexpr milliseconds kFirstBackoff{5};               // accepting paused when out of descriptors
constexpr milliseconds kTick{5};                       // the watchdog's period
constexpr int kQuietTicks = 200;  // ticks without a running session before the watchdog sleeps

// epoll data of the descriptors that are not connections.
char listenerTag, wakeTag;

struct Loop;
struct Group;
class EventModel;

struct EvConn;

// Connections waiting for bytes, earliest deadline first. They share one time-out, so a new one
// nearly always goes at the end; insert walks back from there.
class WaitList {
 public:
  void insert(EvConn& c, Clock::time_point deadline);
  void remove(EvConn& c);
  EvConn* front() const { return head_; }

 private:
  EvConn* head_ = nullptr;
  EvConn* tail_ = nullptr;
};

struct EvConn final : ConnHost {
  explicit EvConn(ServerCore& core) : conn(core) { conn.setHost(this); }
  bool mayBlock() override;

  Conn conn;
  Loop* loop = nullptr;
  std::atomic<std::uint64_t> token{0};  // of the session serving it
  Step returned = Step::wait;           // how a session that lost its loop ended
  bool registered = false;              // in the loop's epoll set
  bool writable = false;                // registered for EPOLLOUT too (while sending a file tail)
  bool away = false;  // served by a thread that lost the loop: the loop leaves it alone until it is back
  WaitList* list = nullptr;             // while waiting with a deadline
  EvConn* prev = nullptr;
  EvConn* next = nullptr;
  Clock::time_point deadline;
};

void WaitList::insert(EvConn& c, Clock::time_point deadline) {
  c.deadline = deadline;
  c.list = this;
  EvConn* after = tail_;
  while (after != nullptr && after->deadline > deadline) after = after->prev;
  c.prev = after;
  c.next = after != nullptr ? after->next : head_;
  (c.next != nullptr ? c.next->prev : tail_) = &c;
  (after != nullptr ? after->next : head_) = &c;
}

void WaitList::remove(EvConn& c) {
  (c.prev != nullptr ? c.prev->next : head_) = c.next;
  (c.next != nullptr ? c.next->prev : tail_) = c.prev;
  c.prev = c.next = nullptr;
  c.list = nullptr;
}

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
  std::size_t conns = 0;  // open connections, waiting, served or given back
  std::size_t peak = 0;   // the most open connections since memory was last given back
  Clock::time_point trimAt = kNoDeadline;  // when to give back the memory of a burst that has ended
  std::vector<std::unique_ptr<EvConn>> recycled;
  bool listening = true;
  bool paused = false;  // accepting paused after running out of descriptors
  Clock::time_point resumeAt;
  milliseconds backoff = kFirstBackoff;
  std::uint64_t sessions = 0;

  std::atomic<std::uint64_t> hold{0};  // token of the session running inline, 0 or kStolen
  std::uint64_t seen = 0;              // the watchdog's last look at hold (under EventModel::mu_)

  std::mutex mu;
  std::deque<EvConn*> returned;  // served by threads that lost the loop
  std::deque<Handed> handed;     // accepted by other loops for this one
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
  Group(EventModel& m, int listener) : model(m), fd(listener) {}

  EventModel& model;
  int fd;
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<bool> stop{false};
  // When a loop went into accept4 on the listener (clock ticks), 0 when none is in it. Loops
  // that called it at once slept on the socket's lock in the kernel: 93 % of the server's sleeps
  // under connection churn.
  alignas(64) std::atomic<Clock::rep> acceptingSince{0};
  // Under EventModel::mu_.
  std::size_t acks = 0;  // loops that have let go of the listener
  std::optional<Error> failure;
};

// Joins and drops the workers (each with `thread` and `done`) that have finished, so that a pool's
// list stays as long as the pool. With the pool's lock held.
template <class Worker>
void joinFinished(std::list<Worker>& workers) {
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->done) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
}

// Joins every worker, also those started meanwhile; `lock` holds the pool's lock.
template <class Worker>
void joinAll(std::list<Worker>& workers, std::unique_lock<std::mutex>& lock) {
  while (!workers.empty()) {
    std::list<Worker> batch;
    batch.swap(workers);
    lock.unlock();
    for (auto& w : batch) w.thread.join();
    lock.lock();
  }
}

std::size_t cpusAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

class EventModel final : public EventLoops {
 public:
  explicit EventModel(ServerCore& core) : core_(core), maxSpares_(std::max<std::size_t>(4, cpusAvailable())) {}
  ~EventModel() override = default;

  Result<void> serve(int fd) override;
  void stop() override;
  void join() override;

  // Takes `loop` from its inline session `token` for a spare thread or a new one; false when no
  // thread could be had and the session still holds the loop.
  bool handOff(Loop& loop, std::uint64_t token) {
    std::lock_guard lock(mu_);
    return handOffLocked(loop, token);
  }

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable cv;
    std::shared_ptr<Group> group;  // with loop: what to run next
    Loop* loop = nullptr;
    bool done = false;
  };

  // The running thread's side.
  void run(Loop& loop);
  bool session(Loop& loop, EvConn& c);
  bool settle(Loop& loop, EvConn& c, Step s, bool back = false);
  bool acceptAll(Loop& loop);
  static Loop* lighterLoop(Loop& loop);
  static void handTo(Loop& to, int fd, const sockaddr_storage& peer, Clock::time_point acceptedAt);
  bool takeReturned(Loop& loop);
  bool takeQueued(Loop& loop);
  bool adopt(Loop& loop, Handed& h);
  void park(Loop& loop, EvConn& c, bool again = false);
  void expire(Loop& loop, Clock::time_point now);
  static int timeout(const Loop& loop, Clock::time_point now);
  static void afterBurst(Loop& loop, Clock::time_point now, bool sleeping);
  void stopListening(Loop& loop);
  void pauseAccepting(Loop& loop);
  void resumeAccepting(Loop& loop);
  void fail(Group& g, Error e);
  EvConn& newConn(Loop& loop, bool counted = false);
  static void recycle(Loop& loop, EvConn& c);
  static void giveBack(Loop& loop, EvConn& c, Step s);
  void wakeWatchdog();

  // With mu_ held.
  bool handOffLocked(Loop& loop, std::uint64_t token);
  Worker* takeThread(bool& spare);
  bool spawn(std::shared_ptr<Group> g, Loop* loop);
  void stopGroup(Group& g);

  void work(Worker* self, Loop* first, std::shared_ptr<Group> group);
  void watch();

  ServerCore& core_;
  std::mutex mu_;
  std::condition_variable cv_;  // serve() waits here for its group
  bool stopped_ = false;
  bool finishing_ = false;  // join() has begun: spares exit
  bool watchEnd_ = false;
  std::list<Worker> workers_;
  std::vector<Worker*> spares_;
  std::vector<std::weak_ptr<Group>> groups_;
  std::size_t maxSpares_;
  std::thread watchdog_;
  std::condition_variable watchCv_;
  std::atomic<bool> watchdogAsleep_{false};
};

bool EvConn::mayBlock() {
  std::uint64_t t = token.load(std::memory_order_relaxed);
  if (loop->hold.load(std::memory_order_relaxed) != t) return true;  // handed off already, or not inline
  return loop->group.model.handOff(*loop, t);
}

// ---- serving, stopping, threads ----

Result<void> EventModel::serve(int fd) {
  // Closed on every way out; by then every loop has let go of it (or never took it).
  UniqueFd listener(fd);
  // Loops race for new connections: accept4 must not block in the ones that lose.
  if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return sysError("fcntl", errno);
  }
  auto g = std::make_shared<Group>(*this, fd);
  std::size_t n = core_.config.eventLoops > 0 ? core_.config.eventLoops : cpusAvailable();
  for (std::size_t i = 0; i < n; ++i) {
    auto& loop = *g->loops.emplace_back(std::make_unique<Loop>(*g));
    loop.ep.reset(::epoll_create1(EPOLL_CLOEXEC));
    loop.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = &wakeTag;
    epoll_event listen{};
    listen.events = EPOLLIN | EPOLLEXCLUSIVE;
    listen.data.ptr = &listenerTag;
    if (!loop.ep || !loop.wake || ::epoll_ctl(loop.ep.get(), EPOLL_CTL_ADD, loop.wake.get(), &wake) != 0 ||
        ::epoll_ctl(loop.ep.get(), EPOLL_CTL_ADD, fd, &listen) != 0) {
      int err = errno;
      g->loops.clear();
      return sysError("epoll", err);
    }
  }

  std::unique_lock lock(mu_);
  if (stopped_) return serverClosedError();
  std::size_t started = 0;
  for (auto& loop : g->loops) {
    loop->accepting.store(true, std::memory_order_relaxed);
    if (spawn(g, loop.get())) {
      ++started;
      continue;
    }
    loop->accepting.store(false, std::memory_order_relaxed);
    // No thread for it: it lets go of the listener at once and never runs.
    ::epoll_ctl(loop->ep.get(), EPOLL_CTL_DEL, fd, nullptr);
    loop->listening = false;
    ++g->acks;
  }
  if (started == 0) return failure("http: no thread for an event loop");
  std::erase_if(groups_, [](const std::weak_ptr<Group>& w) { return w.expired(); });
  groups_.push_back(g);
  if (!watchdog_.joinable()) {
    try {
      watchdog_ = std::thread(&EventModel::watch, this);
    } catch (const std::system_error&) {
      // Without it only handlers that block unannounced stall their loop.
    }
  }
  // The descriptor may be closed once every loop has let go of it.
  cv_.wait(lock, [&] { return g->stop.load() && g->acks == g->loops.size(); });
  std::optional<Error> failed = g->failure;
  lock.unlock();
  return failed ? *failed : serverClosedError();
}

void EventModel::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (auto& weak : groups_) {
    if (auto g = weak.lock()) stopGroup(*g);
  }
}

// Shutting the listening socket down refuses new connections at once; the loops hear of the stop
// through their eventfd and let go of the listener.
void EventModel::stopGroup(Group& g) {
  if (g.stop.exchange(true)) return;
  ::shutdown(g.fd, SHUT_RDWR);
  for (auto& loop : g.loops) loop->poke();
  cv_.notify_all();
}

void EventModel::fail(Group& g, Error e) {
  std::lock_guard lock(mu_);
  if (!g.failure) g.failure = std::move(e);
  stopGroup(g);
}

void EventModel::join() {
  std::unique_lock lock(mu_);
  finishing_ = true;
  for (Worker* w : spares_) w->cv.notify_one();
  joinAll(workers_, lock);
  watchEnd_ = true;
  watchdogAsleep_ = false;
  watchCv_.notify_all();
  lock.unlock();
  if (watchdog_.joinable()) watchdog_.join();
}

// The thread is found first and the loop taken only then: a loop is never left without a thread.
// When none can be had (the system's limit on threads), the session keeps the loop and its request
// may not block (see ConnHost::mayBlock), so that the loop goes on serving what does not.
bool EventModel::handOffLocked(Loop& loop, std::uint64_t token) {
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
EventModel::Worker* EventModel::takeThread(bool& spare) {
  if (!spares_.empty()) {
    Worker* w = spares_.back();
    spares_.pop_back();
    spare = true;
    return w;
  }
  joinFinished(workers_);
  Worker& w = workers_.emplace_back();
  try {
    w.thread = std::thread(&EventModel::work, this, &w, nullptr, nullptr);
    return &w;
  } catch (const std::system_error&) {
    workers_.pop_back();
    return nullptr;
  }
}

// The loop is handed to the thread as it starts, not through the worker under mu_: serve() holds
// mu_ while it starts every loop, and a thread that took mu_ first served only once all existed
// (4.7 ms to the first reply with 15 loops).
bool EventModel::spawn(std::shared_ptr<Group> g, Loop* loop) {
  joinFinished(workers_);
  Worker& w = workers_.emplace_back();
  try {
    w.thread = std::thread(&EventModel::work, this, &w, loop, std::move(g));
    return true;
  } catch (const std::system_error&) {
    workers_.pop_back();
    return false;
  }
}

// A thread runs a loop until it loses it or the loop ends, then waits as a spare for another one.
// `first`: the loop it was started for (no other thread knows the worker yet), run without mu_.
void EventModel::work(Worker* self, Loop* first, std::shared_ptr<Group> group) {
  if (first != nullptr) {
    run(*first);
    group.reset();
  }
  std::unique_lock lock(mu_);
  for (;;) {
    if (self->loop != nullptr) {
      std::shared_ptr<Group> g = std::move(self->group);
      Loop* loop = std::exchange(self->loop, nullptr);
      lock.unlock();
      run(*loop);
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

// Every few milliseconds: a session seen at two looks in a row has run inline too long.
void EventModel::watch() {
  std::unique_lock lock(mu_);
  int quiet = 0;
  while (!watchEnd_) {
    if (quiet >= kQuietTicks) {
      // Nothing runs: sleep until a session starts (see wakeWatchdog).
      watchdogAsleep_ = true;
      watchCv_.wait(lock, [&] { return !watchdogAsleep_ || watchEnd_; });
      quiet = 0;
      continue;
    }
    watchCv_.wait_for(lock, kTick);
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
        if (h == loop->seen && handOffLocked(*loop, h) && loop->hold.load(std::memory_order_relaxed) == kStolen) {
          h = 0;
        }
        loop->seen = h;
      }
    }
    quiet = busy ? 0 : quiet + 1;
  }
}

void EventModel::wakeWatchdog() {
  if (!watchdogAsleep_.exchange(false)) return;
  std::lock_guard lock(mu_);
  watchCv_.notify_one();
}

// ---- the running thread ----

void EventModel::run(Loop& loop) {
  for (;;) {
    while (loop.next < loop.count) {
      const epoll_event& ev = loop.events[static_cast<std::size_t>(loop.next++)];
      bool kept;
      if (ev.data.ptr == &listenerTag) {
        kept = acceptAll(loop);
      } else if (ev.data.ptr == &wakeTag) {
        kept = takeReturned(loop);
      } else {
        if (ev.data.ptr == nullptr) continue;  // its connection has gone meanwhile (see recycle)
        auto& c = *static_cast<EvConn*>(ev.data.ptr);
        if (c.away) continue;  // its thread reads what there is before the connection waits again
        if (c.list != nullptr) c.list->remove(c);
        kept = session(loop, c);
      }
      if (!kept) return;  // another thread runs the loop now
    }
    if (loop.group.stop.load(std::memory_order_acquire) && !loop.listening && loop.conns == 0) return;
    // Deadlines are checked between batches only, so that no connection closed here still has an
    // event waiting in the batch.
    Clock::time_point now = Clock::now();
    expire(loop, now);
    if (loop.paused && now >= loop.resumeAt) resumeAccepting(loop);
    if (now >= loop.trimAt) afterBurst(loop, now, false);
    if (!loop.mayWait()) {
      if (!takeQueued(loop)) return;
      continue;
    }
    int n = 0;
    for (int i = 0; loop.count > 0 && i < kPollsBeforeSleep && n == 0; ++i) {
      ::sched_yield();
      n = ::epoll_wait(loop.ep.get(), loop.events.data(), kBatch, 0);
    }
    if (n == 0) {
      afterBurst(loop, now, true);
      n = ::epoll_wait(loop.ep.get(), loop.events.data(), kBatch, timeout(loop, now));
    }
    loop.waiting.store(false, std::memory_order_relaxed);
    loop.count = std::max(n, 0);
    loop.next = 0;
  }
}

// Serves `c` inline for as long as it has work: the requests in its buffer, and whatever the
// socket holds. False when the loop was lost meanwhile; `c` then went back to the loop's queue.
bool EventModel::session(Loop& loop, EvConn& c) {
  std::uint64_t token = ++loop.sessions;
  c.token.store(token, std::memory_order_relaxed);
  c.away = true;  // seen by a thread that takes the loop over
  loop.hold.store(token, std::memory_order_release);
  if (watchdogAsleep_.load(std::memory_order_relaxed)) wakeWatchdog();
  Step s;
  do {
    s = c.conn.step();
  } while (s == Step::served && c.conn.buffered() && loop.hold.load(std::memory_order_relaxed) == token);
  // Lingering after a malformed request waits on the loop like any other read (see park).
  if (s == Step::linger) s = c.conn.linger();
  if (s == Step::close) c.conn.close();
  if (!loop.hold.compare_exchange_strong(token, 0, std::memory_order_acq_rel)) {
    giveBack(loop, c, s);
    return false;
  }
  return settle(loop, c, s);
}

// `back`: the session ran on a thread that lost the loop, and the loop skipped the connection's
// events meanwhile; a new session reads what came before the connection waits again.
bool EventModel::settle(Loop& loop, EvConn& c, Step s, bool back) {
  c.away = false;
  switch (s) {
    case Step::close:
    case Step::linger:
      recycle(loop, c);  // closed by its session
      return true;
    case Step::served:
      if (back || c.conn.buffered()) return session(loop, c);  // a pipelined request, perhaps
      break;
    case Step::wait:
      if (back) return session(loop, c);
      break;
    case Step::more:
      park(loop, c, true);
      return true;
  }
  park(loop, c);
  return true;
}

// Called on the thread that lost the loop. The group, and with it the eventfd, lives on: that thread
// still holds it in work().
void EventModel::giveBack(Loop& loop, EvConn& c, Step s) {
  c.returned = s;
  {
    std::lock_guard lock(loop.mu);
    loop.returned.push_back(&c);
  }
  loop.poke();
}

// Connections given back by threads that lost the loop, and connections other loops accepted for
// this one.
bool EventModel::takeReturned(Loop& loop) {
  std::uint64_t pokes = 0;
  (void)!::read(loop.wake.get(), &pokes, sizeof pokes);
  if (loop.group.stop.load(std::memory_order_acquire)) stopListening(loop);
  return takeQueued(loop);
}

bool EventModel::takeQueued(Loop& loop) {
  for (;;) {
    EvConn* c = nullptr;
    std::optional<Handed> h;
    {
      std::lock_guard lock(loop.mu);
      if (!loop.returned.empty()) {
        c = loop.returned.front();
        loop.returned.pop_front();
      } else if (!loop.handed.empty()) {
        h.emplace(std::move(loop.handed.front()));
        loop.handed.pop_front();
      } else {
        return true;
      }
    }
    if (!(c != nullptr ? settle(loop, *c, c->returned, true) : adopt(loop, *h))) {
      loop.poke();  // the thread that runs the loop now takes the rest
      return false;
    }
  }
}

bool EventModel::adopt(Loop& loop, Handed& h) {
  EvConn& c = newConn(loop, true);
  if (!c.conn.open(h.fd.release(), h.peer, h.acceptedAt)) {
    recycle(loop, c);
    return true;
  }
  return session(loop, c);
}

// A connection is registered once, edge-triggered: every arrival of bytes gives an event, so a
// connection that has read all there was, or has just answered a request, waits without another
// epoll_ctl.
// A reply's file tail that waits for room in the socket adds EPOLLOUT for as long as it does.
// `again`: the tail has had its turn while the socket still takes bytes, so no event would come;
// re-registering it makes epoll report it as ready again, behind the connections ready now.
void EventModel::park(Loop& loop, EvConn& c, bool again) {
  bool writable = c.conn.sending();
  if (!c.registered || writable != c.writable || again) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (writable ? EPOLLOUT : 0u);
    ev.data.ptr = &c;
    if (::epoll_ctl(loop.ep.get(), c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.conn.fd(), &ev) != 0) {
      c.conn.close();
      recycle(loop, c);
      return;
    }
    c.registered = true;
    c.writable = writable;
  }
  Clock::time_point deadline = c.conn.deadline();
  if (deadline == kNoDeadline) return;
  WaitList& list = c.conn.sending()         ? loop.sending
                   : c.conn.draining()        ? loop.draining
                   : c.conn.lingering()       ? loop.lingering
                   : c.conn.betweenRequests() ? loop.idle
                                              : loop.headers;
  list.insert(c, deadline);
}

// Read-header and idle time-outs close the connection without a reply, as do the end of lingering,
// the write time-out of a file tail and the read time-out of a body read away after its reply.
void EventModel::expire(Loop& loop, Clock::time_point now) {
  for (WaitList* list : {&loop.headers, &loop.idle, &loop.lingering, &loop.sending, &loop.draining}) {
    while (EvConn* c = list->front()) {
      if (c->deadline > now) break;
      list->remove(*c);
      c->conn.close();
      recycle(loop, *c);
    }
  }
}

// Milliseconds to the next deadline, rounded up so that the wait never ends before it.
int EventModel::timeout(const Loop& loop, Clock::time_point now) {
  Clock::time_point next = kNoDeadline;
  for (const WaitList* list : {&loop.headers, &loop.idle, &loop.lingering, &loop.sending, &loop.draining}) {
    if (list->front() != nullptr) next = std::min(next, list->front()->deadline);
  }
  if (loop.paused) next = std::min(next, loop.resumeAt);
  next = std::min(next, loop.trimAt);
  if (next == kNoDeadline) return -1;
  if (next <= now) return 0;
  auto ms = std::chrono::ceil<milliseconds>(next - now).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// `sleeping`: the loop is about to sleep; when a burst has ended it gives the memory back once it has
// slept or served on for kTrimDelay (the trim takes the allocator's locks: not while the burst goes
// on). Otherwise the time has come: the burst is over unless the connections have grown back.
void EventModel::afterBurst(Loop& loop, Clock::time_point now, bool sleeping) {
  const bool ended = loop.peak >= kBurstConns && loop.conns <= loop.peak / 2;
  if (sleeping) {
    if (ended && loop.trimAt == kNoDeadline) loop.trimAt = now + kTrimDelay;
    return;
  }
  loop.trimAt = kNoDeadline;
  if (!ended) return;
  loop.peak = loop.conns;
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

bool EventModel::acceptAll(Loop& loop) {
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
    // accept, as any two did before it.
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
        fail(g, sysError("accept", err));
      }
      continue;
    }
    ++accepted;
    loop.backoff = kFirstBackoff;
    if (Loop* to = lighterLoop(loop)) {
      handTo(*to, fd, peer, Clock::now());
      continue;
    }
    EvConn& c = newConn(loop);
    if (!c.conn.open(fd, peer, Clock::now())) {
      recycle(loop, c);
      continue;
    }
    // The request is often there already: read it now rather than after another epoll_wait.
    if (!session(loop, c)) return false;
  }
  return true;
}

// Whichever loop wakes first takes new connections, so they bunch up: 64 keep-alive clients on 15
// loops came to 0 to 15 connections a loop, and the loops with many answered at a fraction of the
// pace of the whole. A loop serving clearly more than the lightest one hands that one the
// connection instead; the loads are read without a lock, so the choice is only nearly right.
Loop* EventModel::lighterLoop(Loop& loop) {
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
// wakes it: under connection churn most loops are busy, and a poke each cost a write and a wake-up.
void EventModel::handTo(Loop& to, int fd, const sockaddr_storage& peer, Clock::time_point acceptedAt) {
  to.load.fetch_add(1, std::memory_order_relaxed);
  bool wake;
  {
    std::lock_guard lock(to.mu);
    to.handed.push_back(Handed{UniqueFd(fd), peer, acceptedAt});
    wake = to.waiting.load(std::memory_order_relaxed);
  }
  if (wake) to.poke();
}

void EventModel::stopListening(Loop& loop) {
  if (!loop.listening) return;
  loop.accepting.store(false, std::memory_order_relaxed);
  if (!loop.paused) ::epoll_ctl(loop.ep.get(), EPOLL_CTL_DEL, loop.group.fd, nullptr);
  loop.listening = false;
  std::lock_guard lock(mu_);
  ++loop.group.acks;
  cv_.notify_all();
}

// Out of descriptors or memory: this loop stops accepting for a while instead of spinning.
void EventModel::pauseAccepting(Loop& loop) {
  ::epoll_ctl(loop.ep.get(), EPOLL_CTL_DEL, loop.group.fd, nullptr);
  loop.paused = true;
  loop.resumeAt = Clock::now() + loop.backoff;
  loop.backoff = std::min(loop.backoff * 2, milliseconds(1000));
}

void EventModel::resumeAccepting(Loop& loop) {
  loop.paused = false;
  if (!loop.listening) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &listenerTag;
  if (::epoll_ctl(loop.ep.get(), EPOLL_CTL_ADD, loop.group.fd, &ev) != 0) pauseAccepting(loop);
}

// `counted`: the connection was handed to the loop, which counted it then.
EvConn& EventModel::newConn(Loop& loop, bool counted) {
  std::unique_ptr<EvConn> c;
  if (!loop.recycled.empty()) {
    c = std::move(loop.recycled.back());
    loop.recycled.pop_back();
  } else {
    c = std::make_unique<EvConn>(core_);
  }
  c->loop = &loop;
  c->registered = c->writable = false;
  loop.peak = std::max(loop.peak, ++loop.conns);
  if (!counted) loop.load.fetch_add(1, std::memory_order_relaxed);
  return *c.release();  // owned by the loop until recycle
}

void EventModel::recycle(Loop& loop, EvConn& c) {
  // An event of the batch may still name it: one that came while it was away.
  for (int i = loop.next; i < loop.count; ++i) {
    if (loop.events[static_cast<std::size_t>(i)].data.ptr == &c) loop.events[static_cast<std::size_t>(i)].data.ptr = nullptr;
  }
  --loop.conns;
  loop.load.fetch_sub(1, std::memory_order_relaxed);
  std::unique_ptr<EvConn> owned(&c);
  if (loop.recycled.size() < kKeptConns) loop.recycled.push_back(std::move(owned));
}

}  // namespace

std::unique_ptr<EventLoops> makeEventLoops(ServerCore& core) { return std::make_unique<EventModel>(core); }

}  // namespace dz::http::detail
