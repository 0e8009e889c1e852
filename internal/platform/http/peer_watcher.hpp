// Watches connections for the peer going away and cancels their request contexts. One thread with
// one epoll set serves every watched connection of a server. Private to the HTTP server.
#pragma once

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/unique_fd.hpp"

#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace dz::http::detail {

class PeerWatcher {
 public:
  PeerWatcher() = default;
  ~PeerWatcher();
  PeerWatcher(const PeerWatcher&) = delete;
  PeerWatcher& operator=(const PeerWatcher&) = delete;

  // Cancels `ctx` once the peer of `fd` closes or resets the connection. The thread starts with the
  // first call. Returns a token for unwatch, 0 when watching is not possible.
  std::uint64_t watch(int fd, const Context& ctx);
  // Stops watching; must come before `fd` is closed.
  void unwatch(std::uint64_t token, int fd);

 private:
  bool start();  // with mu_ held
  void run();

  std::mutex mu_;
  UniqueFd epoll_;
  UniqueFd wake_;  // eventfd that ends the thread
  std::thread thread_;
  std::uint64_t nextToken_ = 1;
  std::unordered_map<std::uint64_t, Context> watched_;
};

}  // namespace dz::http::detail
