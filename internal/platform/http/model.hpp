// The two ways a server runs its connections: a thread per connection (threads.cpp) or event loops
// that hand themselves to another thread when a request would block (events.cpp). Private to the
// server.
#pragma once

#include "internal/platform/http/server_core.hpp"

#include <list>
#include <memory>
#include <mutex>

namespace dz::http::detail {

class Model {
 public:
  virtual ~Model() = default;

  // Serves the listening socket `fd` until stop() or a failure of the listener; owns `fd` and has
  // closed it when this returns. Fails with serverClosed after stop().
  virtual Result<void> serve(int fd) = 0;
  // Stops accepting on every listener at once and makes every serve() return. Connections are the
  // registry's concern (ServerCore::stopIdle, stopAll).
  virtual void stop() = 0;
  // Waits for every thread of the model; after stop(), once the connections have been told to end.
  virtual void join() = 0;
};

std::unique_ptr<Model> makeThreadModel(ServerCore& core);
std::unique_ptr<Model> makeEventModel(ServerCore& core);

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

Error serverClosedError();
// Accept failures that say nothing about the listening socket itself.
bool transientAcceptError(int err);
// Running out of descriptors or memory: wait a little before the next try instead of spinning.
bool resourceShortage(int err);

}  // namespace dz::http::detail
