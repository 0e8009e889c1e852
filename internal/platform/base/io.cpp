/*
 * Repeats write and pread until the whole count is moved, the file ends or a real error occurs.
 */
#include "internal/platform/base/io.hpp"

#include <cerrno>
#include <sys/types.h>
#include <unistd.h>

namespace dz {

namespace {

Error ioError(std::string_view op, std::string_view path, int err) {
  return path.empty() ? sysError(op, err) : sysError(op, path, err);
}

}  // namespace

Result<void> writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ioError("write", path, errno);
    }
    // A write may take only part of the data, so the next round starts at the first unwritten
    // byte.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> preadFull(int fd, char* buf, std::size_t n, std::uint64_t offset, std::string_view path) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ioError("read", path, errno);
    }
    // Zero means end of file; retrying would loop for ever.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace dz
