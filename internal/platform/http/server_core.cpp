#include "internal/platform/http/server_core.hpp"

#include <sys/socket.h>

namespace dz::http::detail {

bool ServerCore::enter(ConnEntry& e) {
  std::lock_guard lock(mu_);
  if (stopping()) return false;
  e.state.store(ConnState::fresh, std::memory_order_relaxed);
  e.prev = nullptr;
  e.next = head_;
  if (head_ != nullptr) head_->prev = &e;
  head_ = &e;
  ++count_;
  return true;
}

void ServerCore::leave(ConnEntry& e) {
  std::lock_guard lock(mu_);
  if (e.prev != nullptr) {
    e.prev->next = e.next;
  } else {
    head_ = e.next;
  }
  if (e.next != nullptr) e.next->prev = e.prev;
  e.prev = e.next = nullptr;
  if (--count_ == 0) emptied_.notify_all();
}

// The state store and the stopping load are sequentially consistent, as are stopIdle's stopping store
// and state loads: either the request sees the stop and gives up, or stopIdle sees it active and
// leaves it to finish. (A connection that was fresh or idle when shutdown began is shut down already.)
bool ServerCore::beginRequest(ConnEntry& e) {
  e.state.store(ConnState::active, std::memory_order_seq_cst);
  return !stopping_.load(std::memory_order_seq_cst);
}

bool ServerCore::endRequest(ConnEntry& e) {
  e.state.store(ConnState::idle, std::memory_order_seq_cst);
  return !stopping_.load(std::memory_order_seq_cst);
}

void ServerCore::stopIdle() {
  stopping_.store(true, std::memory_order_seq_cst);
  std::lock_guard lock(mu_);
  // Shutting the socket down wakes whoever waits on it; that one closes it.
  for (ConnEntry* e = head_; e != nullptr; e = e->next) {
    if (e->state.load(std::memory_order_seq_cst) != ConnState::active) ::shutdown(e->fd, SHUT_RDWR);
  }
}

void ServerCore::stopAll() {
  stopping_.store(true, std::memory_order_seq_cst);
  std::lock_guard lock(mu_);
  closed_.store(true, std::memory_order_release);
  // Sockets first: a handler that sees its context end must find no way left to reply.
  for (ConnEntry* e = head_; e != nullptr; e = e->next) ::shutdown(e->fd, SHUT_RDWR);
  base.cancel();
}

bool ServerCore::waitEmpty(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return emptied_.wait_until(lock, deadline, [this] { return count_ == 0; });
}

}  // namespace dz::http::detail
