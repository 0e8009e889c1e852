// Deadline-bound I/O on non-blocking sockets: every call tries first and, when the socket is not
// ready, polls with the time left. Private to the HTTP server.
#pragma once

#include "internal/platform/base/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

namespace dz::http::detail {

using Clock = std::chrono::steady_clock;

// No deadline at all.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// `now + d`, or no deadline for a zero or negative duration.
Clock::time_point deadlineAfter(Clock::time_point now, std::chrono::milliseconds d);

enum class IoStatus { ok, eof, timeout, error, again };  // again: nothing there (recvNow only)

struct IoResult {
  IoStatus status = IoStatus::ok;
  std::size_t bytes = 0;
  int err = 0;  // errno for IoStatus::error

  explicit operator bool() const { return status == IoStatus::ok; }
  // The error as a value: "i/o timeout" (kind deadline), "unexpected EOF" or op + errno text.
  Error error(std::string_view op) const;
};

// Hears that an I/O call is about to wait for its socket, just before it does: an event loop then
// hands itself to another thread, so that this wait stalls no other connection. When it returns
// false the call does not wait and fails as timed out.
class WaitHook {
 public:
  virtual bool beforeWait() = 0;

 protected:
  ~WaitHook() = default;
};

// Receives at least one byte (at most n) unless the peer closed, the deadline passed or it failed.
IoResult recvSome(int fd, char* buf, std::size_t n, Clock::time_point deadline, WaitHook* hook = nullptr);

// Receives what the socket holds (at most n bytes) without waiting: IoStatus::again when nothing.
IoResult recvNow(int fd, char* buf, std::size_t n);

// Sends every byte of the vector. `more` tells the kernel that further data follows at once.
// The iovec array is modified as bytes go out.
IoResult sendAll(int fd, iovec* iov, int count, Clock::time_point deadline, bool more = false,
                 WaitHook* hook = nullptr);

// Sends `length` bytes of `file` from `offset` without copying them through user space; falls back
// to reading and sending when the file kind does not allow that.
IoResult sendFile(int sock, int file, std::uint64_t offset, std::uint64_t length, Clock::time_point deadline,
                  WaitHook* hook = nullptr);

// True when the peer has closed or reset the connection, as far as the kernel knows right now.
bool peerGone(int fd);

}  // namespace dz::http::detail
