// The loop runner: what the thread that runs a loop does with its events, its connections and their
// deadlines. Private to the server.
#pragma once

#include "internal/platform/http/acceptor.hpp"
#include "internal/platform/http/loop.hpp"

namespace dz::http::detail {

class Watchdog;

class LoopRunner {
 public:
  LoopRunner(ServerCore& core, Watchdog& watchdog) : core_(core), watchdog_(watchdog), acceptor_(*this) {}

  // Runs `loop` until the thread loses it or the loop ends (stopped, nothing left open).
  void run(Loop& loop);

  // Serves `c` inline for as long as it has work; false when the loop was lost meanwhile.
  bool session(Loop& loop, LoopConn& c);
  // `counted`: the connection was handed to the loop, which counted it then.
  LoopConn& newConn(Loop& loop, bool counted = false);
  static void recycle(Loop& loop, LoopConn& c);

 private:
  bool settle(Loop& loop, LoopConn& c, Step s, bool back = false);
  static void giveBack(Loop& loop, LoopConn& c, Step s);
  bool takeReturned(Loop& loop);
  bool takeQueued(Loop& loop);
  bool adopt(Loop& loop, Handed& h);
  static void park(Loop& loop, LoopConn& c, bool again = false);
  static void expire(Loop& loop, Clock::time_point now);
  static int timeout(const Loop& loop, Clock::time_point now);
  static void afterBurst(Loop& loop, Clock::time_point now, bool sleeping);
  int poll(Loop& loop, Clock::time_point now);

  ServerCore& core_;
  Watchdog& watchdog_;
  Acceptor acceptor_;
};

}  // namespace dz::http::detail
