// The acceptor and balancer of a loop: takes new connections off the listening socket, and hands a
// connection to a lighter loop when this one serves clearly more. Private to the server.
#pragma once

#include "internal/platform/http/loop.hpp"

namespace dz::http::detail {

class LoopRunner;

class Acceptor {
 public:
  explicit Acceptor(LoopRunner& runner) : runner_(runner) {}

  // Accepts what the listener has, a few at a time, serving each connection at once; false when the
  // loop was lost meanwhile.
  bool acceptAll(Loop& loop);
  // The loop lets go of the listener for good (the server is stopping).
  static void stopListening(Loop& loop);
  static void resumeAccepting(Loop& loop);

 private:
  static Loop* lighterLoop(Loop& loop);
  static void handTo(Loop& to, int fd, const sockaddr_storage& peer, Clock::time_point acceptedAt);
  static void pauseAccepting(Loop& loop);

  LoopRunner& runner_;
};

}  // namespace dz::http::detail
