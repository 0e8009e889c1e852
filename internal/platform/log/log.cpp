#include "internal/platform/log/log.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace dz::log {

namespace {

// The logger's descriptor and the lock of its writers (below): the process-wide state, so every
// layer logs alike.
std::atomic<int> outputFd{STDERR_FILENO};

// A write of up to PIPE_BUF bytes reaches a pipe (and a file) whole; a longer one may go in pieces,
// between which another thread's line could land. Long lines are therefore written alone, short
// ones side by side: a short line takes the lock shared, a long one takes it exclusively.
std::shared_mutex writers;

// The most parts a line is written from without joining them: the prefix, the message parts and
// the newline.
constexpr std::size_t maxIov = 16;

// The "YYYY/MM/DD HH:MM:SS " prefix of the current second. Working out local time takes a lock and
// the zone rules, and a second holds many lines, so each thread keeps the prefix of the last second
// it logged in; zone changes fall on whole seconds, so the kept text is always right.
std::string_view stamp() {
  struct Kept {
    std::time_t second = -1;
    char text[32];
    std::size_t size = 0;
  };
  thread_local Kept kept;
  const std::time_t now = std::time(nullptr);
  if (now != kept.second) {
    std::tm local{};
    ::localtime_r(&now, &local);
    const int n = std::snprintf(kept.text, sizeof kept.text, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    kept.size = n > 0 ? static_cast<std::size_t>(n) : 0;
    kept.second = now;
  }
  return {kept.text, kept.size};
}

// Writes every byte of iov[0..count) with writev, as one call unless the descriptor takes less.
void writeAll(int fd, iovec* iov, std::size_t count) {
  while (count > 0) {
    const ssize_t w = ::writev(fd, iov, static_cast<int>(count));
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A standard error left non-blocking by whoever started us: wait for room, as a blocking one.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;  // nowhere left to report a failing log
    }
    auto done = static_cast<std::size_t>(w);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
}

}  // namespace

void line(std::initializer_list<std::string_view> parts) {
  if (parts.size() > maxIov - 2) {
    std::string joined;
    for (std::string_view p : parts) joined.append(p);
    line({std::string_view(joined)});
    return;
  }
  iovec iov[maxIov];
  std::size_t count = 0;
  const std::string_view prefix = stamp();
  iov[count++] = {const_cast<char*>(prefix.data()), prefix.size()};
  for (std::string_view p : parts) {
    if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  static const char newline = '\n';
  iov[count++] = {const_cast<char*>(&newline), 1};
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) bytes += iov[i].iov_len;
  const int fd = outputFd.load(std::memory_order_relaxed);
  if (bytes <= PIPE_BUF) {
    std::shared_lock lock(writers);
    writeAll(fd, iov, count);
  } else {
    std::unique_lock lock(writers);
    writeAll(fd, iov, count);
  }
}

void line(std::string_view message) { line({message}); }

void fatal(std::string_view message) {
  line(message);
  ::_exit(1);
}

int setOutput(int fd) { return outputFd.exchange(fd); }

}  // namespace dz::log
