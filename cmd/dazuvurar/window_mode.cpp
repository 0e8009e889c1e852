#include "cmd/dazuvurar/app.hpp"
#include "cmd/dazuvurar/bridge/bridge.h"
#include "cmd/dazuvurar/browser_mode.hpp"
#include "cmd/dazuvurar/docapp.hpp"
#include "internal/docprefs/locale.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/netaddr/netaddr.hpp"
#include "internal/platform/path/path.hpp"

#include <sys/stat.h>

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

void applicationStartup(const std::string& argv0) {
  auto startDir = dz::fs::workingDir();
  auto exe = startDir ? dz::fs::executablePath(argv0, *startDir) : dz::Result<std::string>(startDir.error());
  if (!exe) dz::log::fatal(exe.error().message());
  // A launcher on PATH is often a symbolic link to the program: the site lies beside the program.
  if (auto link = dz::fs::lstat(*exe); link && S_ISLNK(link->mode)) {
    if (auto real = dz::fs::realPath(*exe)) exe = std::move(real);  // a dangling link keeps its path
  }
  defaultSiteDir = dz::path::clean(dz::path::join({dz::path::dir(*exe), "..", "Resources", "site"}));
  windowRunner = serveInWindow;
}

void serveInWindow(dz::http::Server& server) {
  std::string language;
  if (CString native{docsSystemLanguage()}) language = native.get();
  server.setHandler(docprefs::WithLocale(server.handler(), language));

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
