#include "cmd/dazuvurar/browser_mode.hpp"

#include "cmd/dazuvurar/app.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/netaddr/netaddr.hpp"
#include "internal/platform/probe/probe.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

extern char** environ;

namespace dazuvurar {
namespace {

#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

// The URL of the listen address with the port the listener has: the one asked for, or the one the
// system chose for port 0.
std::string boundURL(const std::string& host, long long port, const dz::http::Listener& listener) {
  const std::string bound = listener.address();
  auto hostPort = dz::netaddr::splitHostPort(bound);
  return "http://" + (hostPort ? dz::netaddr::joinHostPort(host, hostPort->port) : listenAddress(host, port));
}

}  // namespace

dz::Result<void> openBrowser(const std::string& url) {
  auto program = dz::fs::lookPath(kOpener);
  if (!program) return program.error();
  std::string arg0 = kOpener;
  char* argv[] = {arg0.data(), const_cast<char*>(url.c_str()), nullptr};
  // The opener starts with no signal blocked: the server's threads block the signals it waits for.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program->c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return dz::sysError("fork/exec", *program, rc);
  // Reap the child whenever it ends, so that no zombie is left; nobody waits for its outcome.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

bool isAddrInUse(const dz::Error& err) { return err.sysErrno() == EADDRINUSE; }

bool checkServiceAvailable(const std::string& url) {
  return dz::probe::getStatus(url, std::chrono::seconds(2)).has_value();
}

void runBrowserMode(dz::http::Server& server, const std::string& host, long long port, bool open,
                    const std::string& siteDir) {
  // Only SIGINT is taken over; it is blocked here before any thread starts, so every thread
  // inherits the mask and the shutdown task alone receives it. SIGTERM, blocked alike, keeps its
  // effect: a task of its own writes the log lines the loops have gathered, then ends the process
  // by the signal.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
  std::thread([terminate] {
    int sig = 0;
    sigwait(&terminate, &sig);
    dz::log::writeGathered();
    std::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &terminate, nullptr);
    ::raise(SIGTERM);
  }).detach();

  auto shutdownDone = std::make_shared<std::promise<void>>();
  std::future<void> shutdownFinished = shutdownDone->get_future();
  std::thread([&server, interrupt, shutdownDone] {
    int sig = 0;
    sigwait(&interrupt, &sig);
    if (!server.shutdown(std::chrono::seconds(5))) {
      // Requests still running at the deadline are cut off, so that each ends and logs its line
      // (with what it had sent) before the process does.
      (void)server.closeAndWait(std::chrono::seconds(1));
    }
    shutdownDone->set_value();
  }).detach();

  // The listener is opened before the launch notice is formed, so that the notice and the browser
  // name the port actually bound.
  auto listener = dz::http::Listener::listen(server.config().address);
  const std::string url = listener ? boundURL(host, port, *listener) : "http://" + listenAddress(host, port);
  std::thread([url, open, siteDir] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (open) {
      if (auto opened = openBrowser(url); !opened) dz::log::line("[warn] failed to open browser: " + opened.error().message());
    }
    dz::log::line("version " + buildVersion);
    dz::log::line("serving " + siteDir + " at " + url);
  }).detach();

  auto served = listener ? server.serve(std::move(*listener)) : dz::Result<void>(listener.error());
  if (served) return;
  const dz::Error& err = served.error();
  if (err.kind() == dz::ErrorKind::serverClosed) {
    shutdownFinished.wait();
    return;
  }
  if (isAddrInUse(err) && checkServiceAvailable(url)) {
    dz::log::line("检测到已有实例运行，直接打开 " + url);
    if (auto opened = openBrowser(url); !opened) dz::log::line("[warn] failed to open browser: " + opened.error().message());
    return;
  }
  dz::log::fatal("server error: " + err.message());
}

}  // namespace dazuvurar
