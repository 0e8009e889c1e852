/*
 * Cancels request contexts from a background thread that sleeps in epoll_wait. Each registration
 * carries a token, which leads from an epoll event to the context in the map; watch adds both and
 * unwatch removes both. The mutex guards the map and the thread's start. Token 0 belongs to the
 * eventfd, through which the destructor ends the thread.
 */
#include "internal/platform/http/peer_watcher.hpp"

#include <array>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace dz::http::detail {

PeerWatcher::~PeerWatcher() {
  if (thread_.joinable()) {
    // An eventfd takes writes of eight bytes; a nonzero count makes it readable and so wakes the
    // thread.
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

bool PeerWatcher::start() {
  if (thread_.joinable()) return true;
  if (!epoll_) epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!wake_) wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epoll_ || !wake_) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // token 0 is the wake-up descriptor
  // The descriptor may already be in the set if an earlier call got this far but could not create
  // the thread.
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0 && errno != EEXIST) return false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::uint64_t PeerWatcher::watch(int fd, const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!start()) return 0;
  // Tokens are not reused, unlike descriptor numbers, so a late event cannot cancel a newer
  // connection's context.
  std::uint64_t token = nextToken_++;
  watched_.emplace(token, ctx);
  // One-shot: a hang-up stays pending, and one report is all a context needs.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
  ev.data.u64 = token;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    watched_.erase(token);
    return 0;
  }
  return token;
}

void PeerWatcher::unwatch(std::uint64_t token, int fd) {
  if (token == 0) return;
  std::lock_guard lock(mu_);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  watched_.erase(token);
}

void PeerWatcher::run() {
  std::array<epoll_event, 64> events;
  for (;;) {
    int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Locked only after the wait, so watch and unwatch are not held up while the thread sleeps.
    // Since cancel runs under this lock, unwatch returning means no later cancel for its token.
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) {
      std::uint64_t token = events[static_cast<std::size_t>(i)].data.u64;
      if (token == 0) return;
      auto it = watched_.find(token);
      if (it == watched_.end()) continue;  // unwatched meanwhile
      it->second.cancel();
    }
  }
}

}  // namespace dz::http::detail
