// The loop runner. On readiness the loop's thread reads what is there (Conn::step, conn.cpp) and,
// once a request's header is complete, runs the handler itself: a small reply costs no thread
// switch. Waiting for bytes (between requests, inside a header, while lingering after a malformed
// request, for the rest of a body its handler left unread) always happens here, in epoll, with the
// deadline in one of the loop's wait lists; so does waiting for room in the socket for the file part
// that ends a reply (Writer::sendTail), which goes out a bounded turn at a time, the connection going
// behind the others ready between turns.
#include "internal/platform/http/loop_runner.hpp"

#include "internal/platform/http/handoff_pool.hpp"
#include "internal/platform/http/watchdog.hpp"

#include <algorithm>
#include <climits>
#include <malloc.h>
#include <sched.h>

namespace dz::http::detail {

namespace {

using std::chrono::milliseconds;

// Polls, each after a sched_yield, before a loop that has just served goes to sleep in epoll. A sleep
// costs a wake-up for the next request: a context switch here and an inter-processor interrupt on
// the client's side, and the client's CPU pays it as it sends. Yielding gives the CPU to any thread
// that wants it meanwhile, so the polls use only time nobody else would; an idle loop (woken by
// nothing, or by a deadline) sleeps at once.
constexpr int kPollsBeforeSleep = 50;
constexpr std::size_t kKeptConns = 64;  // connection objects a loop keeps for reuse
// After a burst of connections the memory they took stays with the allocator, which keeps it for
// later allocations rather than give it back. A loop whose connections have fallen to half a peak
// of at least this many (past what it keeps for reuse) asks the allocator to give the free memory
// back to the system, once it has been quiet for kTrimDelay; so does a loop whose requests in
// progress have fallen likewise (RequestStates::burstEnded), which first frees its spare states.
constexpr std::size_t kBurstConns = 2 * kKeptConns;
constexpr milliseconds kTrimDelay{1000};

}  // namespace

void WaitList::insert(LoopConn& c, Clock::time_point deadline) {
  c.deadline = deadline;
  c.list = this;
  LoopConn* after = tail_;
  while (after != nullptr && after->deadline > deadline) after = after->prev;
  c.prev = after;
  c.next = after != nullptr ? after->next : head_;
  (c.next != nullptr ? c.next->prev : tail_) = &c;
  (after != nullptr ? after->next : head_) = &c;
}

void WaitList::remove(LoopConn& c) {
  (c.prev != nullptr ? c.prev->next : head_) = c.next;
  (c.next != nullptr ? c.next->prev : tail_) = c.prev;
  c.prev = c.next = nullptr;
  c.list = nullptr;
}

bool LoopConn::mayBlock() {
  std::uint64_t t = token.load(std::memory_order_relaxed);
  if (loop->hold.load(std::memory_order_relaxed) != t) return true;  // handed off already, or not inline
  return loop->group.pool.handOff(*loop, t);
}

void LoopRunner::run(Loop& loop) {
  // The lines of the requests served in a turn go out in one write once the turn ends, before the
  // loop waits again; whatever is left goes out as the thread leaves the loop.
  dz::log::Gathering gathering(loop.log);
  for (;;) {
    while (loop.next < loop.count) {
      const epoll_event& ev = loop.events[static_cast<std::size_t>(loop.next++)];
      bool kept;
      if (ev.data.ptr == &listenerTag) {
        kept = acceptor_.acceptAll(loop);
      } else if (ev.data.ptr == &wakeTag) {
        kept = takeReturned(loop);
      } else {
        if (ev.data.ptr == nullptr) continue;  // its connection has gone meanwhile (see recycle)
        auto& c = *static_cast<LoopConn*>(ev.data.ptr);
        if (c.away) continue;  // its thread reads what there is before the connection waits again
        if (c.list != nullptr) c.list->remove(c);
        kept = session(loop, c);
      }
      if (!kept) return;  // another thread runs the loop now
    }
    if (loop.group.stop.load(std::memory_order_acquire) && !loop.listening && loop.open.empty()) return;
    // Deadlines are checked between batches only, so that no connection closed here still has an
    // event waiting in the batch.
    Clock::time_point now = Clock::now();
    expire(loop, now);
    if (loop.paused && now >= loop.resumeAt) Acceptor::resumeAccepting(loop);
    if (now >= loop.trimAt) afterBurst(loop, now, false);
    if (!loop.mayWait()) {
      if (!takeQueued(loop)) return;
      continue;
    }
    loop.log.flush();
    int n = poll(loop, now);
    loop.waiting.store(false, std::memory_order_relaxed);
    loop.count = std::max(n, 0);
    loop.next = 0;
  }
}

// The next batch: polled for a while after serving (kPollsBeforeSleep), then waited for until the
// next deadline.
int LoopRunner::poll(Loop& loop, Clock::time_point now) {
  int n = 0;
  for (int i = 0; loop.count > 0 && i < kPollsBeforeSleep && n == 0; ++i) {
    ::sched_yield();
    n = ::epoll_wait(loop.ep.get(), loop.events.data(), kBatch, 0);
  }
  if (n == 0) {
    afterBurst(loop, now, true);
    n = ::epoll_wait(loop.ep.get(), loop.events.data(), kBatch, timeout(loop, now));
  }
  return n;
}

// Serves the requests in `c`'s buffer and whatever the socket holds. When the loop is lost meanwhile
// `c` goes back to the loop's queue.
bool LoopRunner::session(Loop& loop, LoopConn& c) {
  std::uint64_t token = ++loop.sessions;
  // Taken while this thread surely runs the loop: once the session has begun it may lose the loop.
  c.conn.takeState(loop.states);
  c.token.store(token, std::memory_order_relaxed);
  c.away = true;  // seen by a thread that takes the loop over
  loop.hold.store(token, std::memory_order_release);
  watchdog_.sessionStarted();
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
bool LoopRunner::settle(Loop& loop, LoopConn& c, Step s, bool back) {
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
// still holds it (HandOffPool::work).
void LoopRunner::giveBack(Loop& loop, LoopConn& c, Step s) {
  c.returned = s;
  {
    std::lock_guard lock(loop.mu);
    loop.returned.push_back(&c);
  }
  loop.poke();
}

// Connections given back by threads that lost the loop, and connections other loops accepted for
// this one.
bool LoopRunner::takeReturned(Loop& loop) {
  std::uint64_t pokes = 0;
  (void)!::read(loop.wake.get(), &pokes, sizeof pokes);
  if (loop.group.stop.load(std::memory_order_acquire)) Acceptor::stopListening(loop);
  return takeQueued(loop);
}

bool LoopRunner::takeQueued(Loop& loop) {
  for (;;) {
    LoopConn* c = nullptr;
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

bool LoopRunner::adopt(Loop& loop, Handed& h) {
  LoopConn& c = newConn(loop, true);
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
void LoopRunner::park(Loop& loop, LoopConn& c, bool again) {
  c.conn.giveState(loop.states);  // when it waits between requests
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
void LoopRunner::expire(Loop& loop, Clock::time_point now) {
  for (WaitList* list : {&loop.headers, &loop.idle, &loop.lingering, &loop.sending, &loop.draining}) {
    while (LoopConn* c = list->front()) {
      if (c->deadline > now) break;
      list->remove(*c);
      c->conn.close();
      recycle(loop, *c);
    }
  }
}

// Milliseconds to the next deadline, rounded up so that the wait never ends before it.
int LoopRunner::timeout(const Loop& loop, Clock::time_point now) {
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
void LoopRunner::afterBurst(Loop& loop, Clock::time_point now, bool sleeping) {
  const std::size_t conns = loop.open.size();
  const bool ended = (loop.peak >= kBurstConns && conns <= loop.peak / 2) || loop.states.burstEnded();
  if (sleeping) {
    if (ended && loop.trimAt == kNoDeadline) loop.trimAt = now + kTrimDelay;
    return;
  }
  loop.trimAt = kNoDeadline;
  if (!ended) return;
  loop.peak = conns;
  loop.states.trim();
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

LoopConn& LoopRunner::newConn(Loop& loop, bool counted) {
  std::unique_ptr<LoopConn> c;
  if (!loop.recycled.empty()) {
    c = std::move(loop.recycled.back());
    loop.recycled.pop_back();
  } else {
    c = std::make_unique<LoopConn>(core_);
  }
  c->loop = &loop;
  c->registered = c->writable = false;
  c->slot = loop.open.size();
  LoopConn& ref = *c;
  loop.open.push_back(std::move(c));
  loop.peak = std::max(loop.peak, loop.open.size());
  if (!counted) loop.load.fetch_add(1, std::memory_order_relaxed);
  return ref;
}

void LoopRunner::recycle(Loop& loop, LoopConn& c) {
  // An event of the batch may still name it: one that came while it was away.
  for (int i = loop.next; i < loop.count; ++i) {
    auto& ev = loop.events[static_cast<std::size_t>(i)];
    if (ev.data.ptr == &c) ev.data.ptr = nullptr;
  }
  loop.load.fetch_sub(1, std::memory_order_relaxed);
  c.conn.giveState(loop.states);
  std::unique_ptr<LoopConn> owned = std::move(loop.open[c.slot]);
  if (c.slot + 1 != loop.open.size()) {
    loop.open[c.slot] = std::move(loop.open.back());
    loop.open[c.slot]->slot = c.slot;
  }
  loop.open.pop_back();
  if (loop.recycled.size() < kKeptConns) loop.recycled.push_back(std::move(owned));
}

}  // namespace dz::http::detail
