#include "internal/platform/log/log.hpp"

#include "internal/platform/base/io.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace dz::log {

namespace {

// The logger's descriptor: the one piece of process-wide state, so every layer logs alike.
std::atomic<int> outputFd{STDERR_FILENO};

}  // namespace

void line(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  const int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string buf;
  buf.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  buf.append(stamp, static_cast<std::size_t>(n)).append(message).push_back('\n');

  // A failure has nowhere left to be reported.
  (void)writeAll(outputFd.load(std::memory_order_relaxed), buf);
}

void fatal(std::string_view message) {
  line(message);
  ::_exit(1);
}

int setOutput(int fd) { return outputFd.exchange(fd); }

}  // namespace dz::log
