// What every connection of a server shares: the configuration, the registry of open connections
// with their states (for graceful shutdown and close) and the peer watcher. Private to the server.
#pragma once

#include "internal/platform/base/context.hpp"
#include "internal/platform/http/peer_watcher.hpp"
#include "internal/platform/http/server_config.hpp"
#include "internal/platform/http/socket_io.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace dz::http::detail {

enum class ConnState {
  fresh,   // accepted, no request byte read yet
  idle,    // between requests
  active,  // reading a request or answering it
};

// A connection's entry in the registry; owned by whoever serves the connection. The state is atomic
// so that a request can begin and end without the registry's lock (see beginRequest).
struct ConnEntry {
  int fd = -1;
  std::atomic<ConnState> state{ConnState::fresh};
  ConnEntry* prev = nullptr;
  ConnEntry* next = nullptr;
};

class ServerCore {
 public:
  explicit ServerCore(ServerConfig c) : config(std::move(c)) {}

  ServerConfig config;
  // Parent of every request context; close() cancels it, which ends them all.
  Context base;
  PeerWatcher watcher;

  // Set once shutdown or close has begun: replies then carry "Connection: close".
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Registers a freshly accepted connection; false when the server is stopping (the caller closes it).
  bool enter(ConnEntry& e);
  // Unregisters; the descriptor may be closed only after this.
  void leave(ConnEntry& e);
  // fresh/idle → active when a request begins; false when shutdown closed it as idle meanwhile.
  bool beginRequest(ConnEntry& e);
  // active → idle after a reply; false when the server is stopping and the connection must close.
  bool endRequest(ConnEntry& e);

  // Graceful stop: marks stopping and shuts down every fresh or idle connection.
  void stopIdle();
  // Immediate stop: shuts down every connection and cancels every request context.
  void stopAll();
  // Waits until no connection is left or the deadline passes; true when none is left.
  bool waitEmpty(Clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable emptied_;
  ConnEntry* head_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace dz::http::detail
