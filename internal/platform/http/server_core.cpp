#include "internal/platform/http/server_core.hpp"

#include <sys/socket.h>

namespace dz::http::detail {

bool ServerCore::enter(ConnEntry& e) {
  std::lock_guard lock(mu_);
  if (stopping()) return false;
  e.state = ConnState::fresh;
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

bool ServerCore::beginRequest(ConnEntry& e) {
  std::lock_guard lock(mu_);
  // A connection that was fresh or idle when shutdown began has been shut down already.
  if (stopping()) return false;
  e.state = ConnState::active;
  return true;
}

bool ServerCore::endRequest(ConnEntry& e) {
  std::lock_guard lock(mu_);
  if (stopping()) return false;
  e.state = ConnState::idle;
  return true;
}

void ServerCore::stopIdle() {
  std::lock_guard lock(mu_);
  stopping_.store(true, std::memory_order_release);
  // Shutting the socket down wakes the thread that waits on it; that thread closes it.
  for (ConnEntry* e = head_; e != nullptr; e = e->next) {
    if (e->state != ConnState::active) ::shutdown(e->fd, SHUT_RDWR);
  }
}

void ServerCore::stopAll() {
  std::lock_guard lock(mu_);
  stopping_.store(true, std::memory_order_release);
  closed_.store(true, std::memory_order_release);
  base.cancel();
  for (ConnEntry* e = head_; e != nullptr; e = e->next) ::shutdown(e->fd, SHUT_RDWR);
}

bool ServerCore::waitEmpty(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return emptied_.wait_until(lock, deadline, [this] { return count_ == 0; });
}

}  // namespace dz::http::detail
