#include "internal/platform/log/log.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// The batches that exist, each linked into the list as it is made (see writeGathered).
struct Batches {
  std::mutex mu;
  Batch* head = nullptr;
};

Batches& batches() {
  static Batches all;
  return all;
}

// The batch the calling thread gathers its lines into, if any (see Gathering).
thread_local Batch* gathering = nullptr;

// Writes `v` in decimal with at least `width` digits, leading zeros first; returns the end.
char* digits(char* out, int v, int width) {
  char tmp[12];
  int n = 0;
  unsigned u = v < 0 ? 0u : static_cast<unsigned>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n < width) tmp[n++] = '0';
  while (n > 0) *out++ = tmp[--n];
  return out;
}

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
    char* p = kept.text;
    p = digits(p, local.tm_year + 1900, 4);
    *p++ = '/';
    p = digits(p, local.tm_mon + 1, 2);
    *p++ = '/';
    p = digits(p, local.tm_mday, 2);
    *p++ = ' ';
    p = digits(p, local.tm_hour, 2);
    *p++ = ':';
    p = digits(p, local.tm_min, 2);
    *p++ = ':';
    p = digits(p, local.tm_sec, 2);
    *p++ = ' ';
    kept.size = static_cast<std::size_t>(p - kept.text);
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

// The one writer of every line; `mayGather` lets the line wait in the calling thread's batch.
void writeLine(std::initializer_list<std::string_view> parts, bool mayGather) {
  if (parts.size() > maxIov - 2) {
    std::string joined;
    for (std::string_view p : parts) joined.append(p);
    writeLine({std::string_view(joined)}, mayGather);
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
  if (Batch* b = gathering) {
    std::lock_guard lock(b->mu_);
    if (!mayGather || b->text_.size() + bytes > PIPE_BUF) b->writeLocked();
    if (mayGather && bytes <= PIPE_BUF) {
      for (std::size_t i = 0; i < count; ++i) b->text_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    } else {
      // After the lines gathered before it (written just now), and before any gathered after it.
      std::unique_lock alone(writers);
      writeAll(fd, iov, count);
    }
    return;
  }
  if (bytes <= PIPE_BUF) {
    std::shared_lock lock(writers);
    writeAll(fd, iov, count);
  } else {
    std::unique_lock lock(writers);
    writeAll(fd, iov, count);
  }
}

void line(std::initializer_list<std::string_view> parts) { writeLine(parts, false); }

void line(std::string_view message) { line({message}); }

void requestLine(std::initializer_list<std::string_view> parts) { writeLine(parts, true); }

void fatal(std::string_view message) {
  gathering = nullptr;  // this line must be out before the process ends
  writeGathered();
  line(message);
  ::_exit(1);
}

int setOutput(int fd) { return outputFd.exchange(fd); }

Batch::Batch() {
  text_.reserve(PIPE_BUF);
  Batches& all = batches();
  std::lock_guard lock(all.mu);
  next_ = all.head;
  if (next_ != nullptr) next_->prev_ = this;
  all.head = this;
}

Batch::~Batch() {
  flush();
  Batches& all = batches();
  std::lock_guard lock(all.mu);
  (prev_ != nullptr ? prev_->next_ : all.head) = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
}

void Batch::flush() {
  std::lock_guard lock(mu_);
  writeLocked();
}

// With mu_ held, so that batches written one after another reach the descriptor in that order.
void Batch::writeLocked() {
  if (text_.empty()) return;
  iovec iov{text_.data(), text_.size()};
  {
    std::shared_lock lock(writers);
    writeAll(outputFd.load(std::memory_order_relaxed), &iov, 1);
  }
  text_.clear();
}

Gathering::Gathering(Batch& batch) : batch_(batch), outer_(gathering) {
  batch_.flush();  // lines a thread that lost this batch's loop gathered before
  gathering = &batch_;
}

Gathering::~Gathering() {
  gathering = outer_;
  batch_.flush();
}

void writeGathered() {
  Batches& all = batches();
  std::lock_guard lock(all.mu);
  for (Batch* b = all.head; b != nullptr; b = b->next_) b->flush();
}

}  // namespace dz::log
