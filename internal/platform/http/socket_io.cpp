/*
 * Moves bytes through sockets and from files to sockets under an absolute deadline, and reports
 * each outcome as an IoResult. The blocking-style calls try the system call first and go to
 * waitReady only on EAGAIN, then try again. That needs a non-blocking socket, because recv and
 * sendmsg get no flag for it and would otherwise block past the deadline. sendFile lets the kernel
 * copy and falls back to copyFile, which sends through sendAll.
 */
#include "internal/platform/http/socket_io.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dz::http::detail {

// A zero or negative duration turns the limit off rather than expiring at once.
Clock::time_point deadlineAfter(Clock::time_point now, std::chrono::milliseconds d) {
  if (d.count() <= 0) return kNoDeadline;
  return now + d;
}

Error IoResult::error(std::string_view op) const {
  switch (status) {
    case IoStatus::timeout: return Error("i/o timeout", ErrorKind::deadline);
    case IoStatus::eof: return failure("unexpected EOF");
    default: return sysError(op, err);
  }
}

namespace {

// Milliseconds for poll(2), rounded up so that a wait never ends before the deadline.
int pollTimeout(Clock::time_point deadline) {
  // A negative timeout makes poll wait without limit.
  if (deadline == kNoDeadline) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // With 0.3 ms left this gives 1; rounding down would give 0, which waitReady takes as expired.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Waits for `events`; false when the deadline passed first. Errors and hang-ups count as ready so
// that the following call reports them.
bool waitReady(int fd, short events, Clock::time_point deadline, WaitHook* hook) {
  // The hook runs once per wait, not once per poll, and its refusal reaches the caller as a
  // timeout.
  if (hook != nullptr && !hook->beforeWait()) return false;
  for (;;) {
    // Worked out afresh on each pass, so a signal or a wait cut to INT_MAX does not move the
    // deadline.
    int timeout = pollTimeout(deadline);
    if (timeout == 0 && deadline != kNoDeadline) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, timeout);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // let the I/O call report the failure
  }
}

IoResult failed(int err) { return IoResult{IoStatus::error, 0, err}; }

}  // namespace

// Bytes already queued are returned even after the deadline, which counts only once a wait is
// needed. Pass n above zero: recv answers an empty buffer with 0, which would read as eof.
IoResult recvSome(int fd, char* buf, std::size_t n, Clock::time_point deadline, WaitHook* hook) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r > 0) return IoResult{IoStatus::ok, static_cast<std::size_t>(r), 0};
    if (r == 0) return IoResult{IoStatus::eof, 0, 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(errno);
    if (!waitReady(fd, POLLIN, deadline, hook)) return IoResult{IoStatus::timeout, 0, 0};
  }
}

// Never waits: an empty queue comes back as `again`, which differs from eof, where the peer has
// finished sending.
IoResult recvNow(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r > 0) return IoResult{IoStatus::ok, static_cast<std::size_t>(r), 0};
    if (r == 0) return IoResult{IoStatus::eof, 0, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult{IoStatus::again, 0, 0};
    return failed(errno);
  }
}

namespace {
bool pastDeadline(Clock::time_point deadline) { return deadline != kNoDeadline && Clock::now() >= deadline; }
}  // namespace

// Uses the caller's iov array as its cursor, so the entries are changed on return and can't be
// reused for a second send.
IoResult sendAll(int fd, iovec* iov, int count, Clock::time_point deadline, bool more, WaitHook* hook) {
  // A write that starts after its deadline fails, even when the socket could take the bytes: the
  // write time-out bounds the whole reply, not only the waits inside it.
  if (pastDeadline(deadline)) return IoResult{IoStatus::timeout, 0, 0};
  std::size_t total = 0;
  // Skip empty leading entries so that an all-empty vector sends nothing.
  while (count > 0 && iov->iov_len == 0) {
    ++iov;
    --count;
  }
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    // The kernel rejects more than IOV_MAX entries per call; later rounds send the rest.
    msg.msg_iovlen = static_cast<std::size_t>(std::min(count, IOV_MAX));
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process. MSG_MORE tells the kernel that further data follows, so it may hold back a partial
    // segment.
    ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(errno);
      if (!waitReady(fd, POLLOUT, deadline, hook)) return IoResult{IoStatus::timeout, total, 0};
      continue;
    }
    auto sent = static_cast<std::size_t>(r);
    total += sent;
    // Drops the entries sent in full. With lengths 5 and 10 and 8 bytes sent, the first goes, 3
    // remain, and the second is left with 7 bytes starting at its offset 3.
    while (count > 0 && sent >= iov->iov_len) {
      sent -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + sent;
      iov->iov_len -= sent;
      while (count > 0 && iov->iov_len == 0) {
        ++iov;
        --count;
      }
    }
  }
  return IoResult{IoStatus::ok, total, 0};
}

namespace {

IoResult copyFile(int sock, int file, std::uint64_t offset, std::uint64_t length, Clock::time_point deadline,
                  WaitHook* hook) {
  std::array<char, 64 * 1024> buf;
  std::uint64_t done = 0;
  while (done < length) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buf.size()));
    // Reads at an explicit position, so the descriptor's own file offset stays untouched.
    ssize_t n = ::pread(file, buf.data(), want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) return IoResult{IoStatus::eof, static_cast<std::size_t>(done), 0};
    iovec v{buf.data(), static_cast<std::size_t>(n)};
    IoResult r = sendAll(sock, &v, 1, deadline, false, hook);
    if (!r) return r;
    done += static_cast<std::uint64_t>(n);
  }
  return IoResult{IoStatus::ok, static_cast<std::size_t>(done), 0};
}

}  // namespace

IoResult sendFile(int sock, int file, std::uint64_t offset, std::uint64_t length, Clock::time_point deadline,
                  WaitHook* hook) {
  if (pastDeadline(deadline)) return IoResult{IoStatus::timeout, 0, 0};
  auto off = static_cast<off_t>(offset);
  std::uint64_t done = 0;
  while (done < length) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, 1u << 30));
    // The kernel advances `off` by the bytes sent, keeping it in step with `done`; the cap on
    // `want` just splits large files over several rounds.
    ssize_t r = ::sendfile(sock, file, &off, want);
    if (r > 0) {
      done += static_cast<std::uint64_t>(r);
      continue;
    }
    if (r == 0) return IoResult{IoStatus::eof, static_cast<std::size_t>(done), 0};  // file shorter than said
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitReady(sock, POLLOUT, deadline, hook)) {
        return IoResult{IoStatus::timeout, static_cast<std::size_t>(done), 0};
      }
      continue;
    }
    // Only while nothing has been sent, since copyFile starts again from `offset` and would repeat
    // bytes already on the wire.
    if ((errno == EINVAL || errno == ENOSYS) && done == 0) return copyFile(sock, file, offset, length, deadline, hook);
    return failed(errno);
  }
  return IoResult{IoStatus::ok, static_cast<std::size_t>(done), 0};
}

// Polls with a zero timeout, so it returns at once and consumes no data. A peer that has only shut
// down its sending side also counts as gone, and a failing poll yields false.
bool peerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace dz::http::detail
