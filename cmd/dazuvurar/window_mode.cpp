#include "cmd/dazuvurar/app.hpp"
#include "cmd/dazuvurar/bridge/bridge.h"
#include "cmd/dazuvurar/browser_mode.hpp"
#include "cmd/dazuvurar/docapp.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/netaddr/netaddr.hpp"
#include "internal/platform/path/path.hpp"

#include <sys/stat.h>

#include <charconv>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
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

// The port the window moved to when its configured port was taken, kept beside the window state.
// The site keeps the reader's settings in browser storage, which belongs to one origin, so coming
// back to that port keeps them; any other port would start the reader afresh.
std::string lastPortPath(const Product& product) {
  auto path = configFile(product, "window-port");
  return path ? *path : std::string();
}

// The port in `text`: decimal 1 to 65535 without leading zeros and a line feed, as storeLastPort
// writes it. Anything else (a missing file included) counts as no port.
std::optional<std::uint16_t> parseLastPort(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  if (text.starts_with('0')) return std::nullopt;
  unsigned n = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc() || end != text.data() + text.size() || text.size() > 5 || n == 0 || n > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

std::optional<std::uint16_t> readLastPort(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = dz::fs::readFile(path);
  if (!text) return std::nullopt;
  return parseLastPort(*text);
}

dz::Result<void> storeLastPort(const std::string& path, std::uint16_t port) {
  if (auto made = dz::fs::mkdirAll(dz::path::dir(path), 0700); !made) return made.error();
  return dz::fs::writeFileAtomic(path, std::to_string(port) + "\n");
}

std::optional<std::uint16_t> portOf(const std::string& address) {
  auto hostPort = dz::netaddr::splitHostPort(address);
  if (!hostPort) return std::nullopt;
  return parseLastPort(std::string(hostPort->port) + "\n");
}

// Listens on `address`. When that address is taken: on the same host, the port remembered from an
// earlier move, then a port the system chooses; a port moved to is remembered for the next start.
dz::Result<dz::http::Listener> listenForWindow(const std::string& address, const Product& product) {
  auto listener = dz::http::Listener::listen(address);
  if (listener || !isAddrInUse(listener.error())) return listener;
  auto hostPort = dz::netaddr::splitHostPort(address);
  if (!hostPort) return listener;
  auto onHost = [host = hostPort->host](const std::string& port) { return dz::netaddr::joinHostPort(host, port); };
  const std::string portFile = lastPortPath(product);
  const auto last = readLastPort(portFile);
  if (last && std::to_string(*last) != hostPort->port) listener = dz::http::Listener::listen(onHost(std::to_string(*last)));
  if (!listener) listener = dz::http::Listener::listen(onHost("0"));
  if (!listener || portFile.empty()) return listener;
  if (auto port = portOf(listener->address()); port && port != last) {
    // Losing it costs only the reader's settings on a later start, so the window opens regardless.
    if (auto stored = storeLastPort(portFile, *port); !stored) {
      dz::log::line("cannot remember the window's port: " + stored.error().message());
    }
  }
  return listener;
}

}  // namespace

Startup applicationStartup(const std::string& argv0, Product product) {
  // The window's texts follow the user's locale. It is set here, once, before any thread starts
  // (the window toolkit is told not to set it again), so that it never changes under the server;
  // numbers keep the C form.
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  auto startDir = dz::fs::workingDir();
  auto exe = startDir ? dz::fs::executablePath(argv0, *startDir) : dz::Result<std::string>(startDir.error());
  if (!exe) dz::log::fatal(exe.error().message());
  // A launcher on PATH is often a symbolic link to the program: the site lies beside the program.
  if (auto link = dz::fs::lstat(*exe); link && S_ISLNK(link->mode)) {
    if (auto real = dz::fs::realPath(*exe)) exe = std::move(real);  // a dangling link keeps its path
  }
  WindowRunner runner = [product](dz::http::Server& server) { serveInWindow(server, product); };
  return Startup{dz::path::clean(dz::path::join({dz::path::dir(*exe), "..", "Resources", "site"})), std::move(runner),
                 std::move(product)};
}

void serveInWindow(dz::http::Server& server, const Product& product) {
  const std::string& address = server.config().address;
  auto listener = listenForWindow(address, product);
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
  const DocsProduct native{product.id.c_str(), product.name.c_str(), product.dataFolder.c_str(),
                           product.packageName.c_str()};
  runDocsWindow(url.get(), &native);
  url.reset();  // the URL copy goes before the server is closed
}

}  // namespace dazuvurar
