#include "cmd/dazuvurar/app.hpp"
#include "cmd/dazuvurar/bridge/bridge.h"
#include "cmd/dazuvurar/browser_mode.hpp"
#include "cmd/dazuvurar/docapp.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/netaddr/netaddr.hpp"
#include "internal/platform/path/path.hpp"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace dazuvurar {
namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// On every way out of window mode: closes the server at once, without waiting for requests, and
// waits for the serving thread, which then ends quietly, so that nothing uses the server after.
struct ServingThread {
  dz::http::Server& server;
  std::thread thread;
  ~ServingThread() {
    server.close();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

Startup applicationStartup(const std::string& argv0) {
  // The window's texts follow the user's locale. It is set here, once, before any thread starts
  // (the window toolkit is told not to set it again), so that it never changes under the server;
  // numbers keep the C form.
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  auto startDir = dz::fs::workingDir();
  auto exe = startDir ? dz::fs::executablePath(argv0, *startDir) : dz::Result<std::string>(startDir.error());
  if (!exe) dz::log::fatal(exe.error().message());
  return Startup{dz::path::clean(dz::path::join({dz::path::dir(*exe), "..", "Resources", "site"})), serveInWindow};
}

void serveInWindow(dz::http::Server& server) {
  const std::string& address = server.config().address;
  auto listener = dz::http::Listener::listen(address);
  if (!listener && isAddrInUse(listener.error())) {
    // The configured port is taken: let the system choose one on the same host.
    if (auto hostPort = dz::netaddr::splitHostPort(address)) {
      const std::string& host = hostPort->first;
      std::string fallback = host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0";
      listener = dz::http::Listener::listen(fallback);
    }
  }
  if (!listener) dz::log::fatal(listener.error().message());

  const std::string home = "http://" + listener->address() + "/";
  ServingThread serving{server, std::thread([&server, l = std::move(*listener)]() mutable {
                           auto served = server.serve(std::move(l));
                           if (!served && served.error().kind() != dz::ErrorKind::serverClosed) {
                             dz::log::fatal(served.error().message());
                           }
                         })};

  CString url{static_cast<char*>(std::malloc(home.size() + 1))};
  if (!url) dz::log::fatal("cannot allocate the home URL");
  std::memcpy(url.get(), home.c_str(), home.size() + 1);
  runDocsWindow(url.get());
  url.reset();  // the URL copy goes before the server is closed
}

}  // namespace dazuvurar
