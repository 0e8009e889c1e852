// The hand-off pool: the threads that run loops, the spares among them, and the hand-off of a loop
// from a session that would block to another thread. Private to the server.
#pragma once

#include "internal/platform/http/loop.hpp"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dz::http::detail {

class LoopRunner;

class HandOffPool {
 public:
  explicit HandOffPool(LoopRunner& runner);

  // Takes `loop` from its inline session `token` for a spare thread or a new one; false when no
  // thread could be had and the session still holds the loop.
  bool handOff(Loop& loop, std::uint64_t token);
  // Starts a thread for `loop`; false when none can be had.
  bool spawn(std::shared_ptr<Group> g, Loop* loop);
  // Spares exit; waits for every thread, also those started meanwhile.
  void joinAll();

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable cv;
    std::shared_ptr<Group> group;  // with loop: what to run next
    Loop* loop = nullptr;
    bool done = false;
  };

  // With mu_ held.
  Worker* takeThread(bool& spare);
  void joinFinished();

  void work(Worker* self, Loop* first, std::shared_ptr<Group> group);

  LoopRunner& runner_;
  std::mutex mu_;
  bool finishing_ = false;  // joinAll() has begun: spares exit
  std::list<Worker> workers_;
  std::vector<Worker*> spares_;
  std::size_t maxSpares_;
};

// The CPUs the process may run on.
std::size_t cpusAvailable();

}  // namespace dz::http::detail
