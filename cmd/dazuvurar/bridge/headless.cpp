// A window backend that opens no window: the server side of window mode runs as in the application,
// and the "window" lasts until the process receives SIGINT or SIGTERM.
#include "cmd/dazuvurar/bridge/bridge.h"

#include "internal/platform/log/log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  char b = 1;
  (void)!::write(stopPipe[1], &b, 1);
}

}  // namespace

extern "C" void runDocsWindow(const char* url, const DocsProduct* product) {
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return;
  // A handler (not a blocked mask) because the server's threads already run with SIGINT and
  // SIGTERM unblocked; a handler catches the signal whichever thread the kernel picks.
  struct sigaction sa = {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  (void)product;  // no window, so nothing carries the product's names
  dz::log::line(std::string("headless window showing ") + url);
  char b;
  while (::read(stopPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
  ::close(stopPipe[0]);
  ::close(stopPipe[1]);
}
