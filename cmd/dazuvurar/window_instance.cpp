/*
 * Decides whether a launch becomes the listening instance or hands over to one already running.
 * The outcome of connect steers it: success leads to one request and answer, while a refused or
 * missing socket leads to bind and listen on the same path. A returned claim holds a listener, a
 * completed handover or neither.
 */
#include "cmd/dazuvurar/window_instance.hpp"

#include "cmd/dazuvurar/bridge/bridge.h"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/path/path.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace dazuvurar {
namespace {

std::optional<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The copy below includes the terminating NUL, so the path must be shorter than the array: with
  // Linux's 108 bytes, 107 characters fit.
  if (path.empty() || path.size() >= sizeof(a.sun_path)) return std::nullopt;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

dz::UniqueFd unixSocket() { return dz::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// Sends the request and reads the whole answer, within the socket's time-outs.
bool askForWindow(int fd) {
  const std::string_view request = DOCS_WINDOW_REQUEST;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return false;
  const std::string_view expected = DOCS_WINDOW_ANSWER;
  std::string answer;
  char buf[16];
  // A stream may deliver the answer in pieces, so reading goes on until enough bytes arrive; end
  // of stream or a time-out fails.
  while (answer.size() < expected.size()) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    answer.append(buf, std::size_t(n));
  }
  return answer == expected;
}

}  // namespace

std::string windowSocketPath(std::string_view dataFolder) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base;
  // An empty or relative value counts as unset.
  if (runtime && runtime[0] == '/') {
    base = runtime;
  } else if (auto config = dz::fs::userConfigDir()) {
    base = *config;
  } else {
    return {};
  }
  return dz::path::join({base, dataFolder, "window.sock"});
}

InstanceClaim claimWindowInstance(const std::string& path, std::chrono::milliseconds answerWait) {
  auto address = addressOf(path);
  if (!address) return {};
  if (!dz::fs::mkdirAll(dz::path::dir(path), 0700)) return {};
  const auto* sa = reinterpret_cast<const sockaddr*>(&*address);
  // Twice: a launch that finds the name taken between its connect and its bind connects again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    dz::UniqueFd client = unixSocket();
    if (!client) return {};
    if (::connect(client.get(), sa, sizeof *address) == 0) {
      timeval tv{};
      // 1500 ms becomes 1 s and 500000 us; answerWait must be positive, since a zero timeval means
      // no time-out.
      tv.tv_sec = long(answerWait.count() / 1000);
      tv.tv_usec = long(answerWait.count() % 1000) * 1000;
      ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      InstanceClaim claim;
      claim.handedOff = askForWindow(client.get());
      return claim;
    }
    // The socket file outlives its listener, and bind would fail with EADDRINUSE while it exists;
    // after ENOENT there is nothing to remove.
    if (errno == ECONNREFUSED) {
      ::unlink(path.c_str());  // left by an application that has ended
    } else if (errno != ENOENT) {
      return {};
    }
    dz::UniqueFd listener = unixSocket();
    if (!listener) return {};
    if (::bind(listener.get(), sa, sizeof *address) == 0 && ::listen(listener.get(), 8) == 0) {
      InstanceClaim claim;
      claim.listener = std::move(listener);
      return claim;
    }
    if (errno != EADDRINUSE) return {};
  }
  return {};
}

}  // namespace dazuvurar
