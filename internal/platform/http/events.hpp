// The event loops that run a server's connections; events.cpp tells how, and how a request that
// would block goes on another thread. Private to the server.
#pragma once

#include "internal/platform/http/server_core.hpp"

#include <memory>

namespace dz::http::detail {

class EventLoops {
 public:
  virtual ~EventLoops() = default;

  // Serves the listening socket `fd` until stop() or a failure of the listener; owns `fd` and has
  // closed it when this returns. Fails with serverClosed after stop().
  virtual Result<void> serve(int fd) = 0;
  // Stops accepting on every listener at once and makes every serve() return. Connections are the
  // registry's concern (ServerCore::stopIdle, stopAll).
  virtual void stop() = 0;
  // Waits for every thread; after stop(), once the connections have been told to end.
  virtual void join() = 0;
};

std::unique_ptr<EventLoops> makeEventLoops(ServerCore& core);

Error serverClosedError();
// Accept failures that say nothing about the listening socket itself.
bool transientAcceptError(int err);
// Running out of descriptors or memory: wait a little before the next try instead of spinning.
bool resourceShortage(int err);

}  // namespace dz::http::detail
