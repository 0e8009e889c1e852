// The process-wide logger: standard error, a local "YYYY/MM/DD HH:MM:SS " prefix, one write per line
// (or per batch of whole lines, see Batch).
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace dz::log {

// Writes prefix + message + "\n" as one whole line at once, whatever its length and whatever the
// descriptor is: lines of concurrent callers never interleave. A thread that gathers (Gathering)
// writes what it gathered first, so that its lines keep their order.
void line(std::string_view message);

// As line(message) for the message made of `parts`, one after another; they are not copied first.
void line(std::initializer_list<std::string_view> parts);

// A request's line, as line(parts), except that while the calling thread gathers into a batch
// (Gathering) a line that fits one atomic pipe write goes into the batch. Only the request log
// gathers: other messages (failures, notices) reach the log before the reply that follows them.
void requestLine(std::initializer_list<std::string_view> parts);

// Writes every line gathered in any batch, then logs the message and ends the process at once with
// status 1 (no clean-up).
[[noreturn]] void fatal(std::string_view message);

// Redirects the logger to another descriptor (tests); returns the previous one.
int setOutput(int fd);

// Lines gathered for one write: an event loop's thread gathers the lines of the requests it
// finishes in a turn and writes them before it waits again, one write in place of one per line.
// Each write holds whole lines only and at most PIPE_BUF bytes, so that a pipe takes it whole and
// no other writer's line lands inside one. Every batch is known to the logger while it exists, so
// that writeGathered() finds the lines of every batch before the process ends.
class Batch {
 public:
  Batch();
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Writes what has been gathered.
  void flush();

 private:
  friend void writeLine(std::initializer_list<std::string_view> parts, bool mayGather);
  friend void writeGathered();
  void writeLocked();

  std::mutex mu_;  // the gathering thread, a thread that flushes for it, writeGathered
  std::string text_;
  Batch* prev_ = nullptr;  // in the logger's list of batches
  Batch* next_ = nullptr;
};

// While it lives, the lines this thread logs are gathered into `batch` (those that fit one atomic
// write; longer ones are written at once, alone). Made and ended with what `batch` holds written.
class Gathering {
 public:
  explicit Gathering(Batch& batch);
  ~Gathering();
  Gathering(const Gathering&) = delete;
  Gathering& operator=(const Gathering&) = delete;

 private:
  Batch& batch_;
  Batch* outer_;
};

// Writes the lines gathered in every batch; called before the process ends without unwinding.
void writeGathered();

}  // namespace dz::log
