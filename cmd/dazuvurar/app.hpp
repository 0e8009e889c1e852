// What start-up knows before the command line is read, passed to the program as a value; the
// application build's start-up step makes its own.
#pragma once

#include "cmd/dazuvurar/product/product.hpp"
#include "internal/platform/http/server.hpp"

#include <functional>
#include <string>

namespace dazuvurar {

// Content version of the built-in site, fixed at build time.
extern const std::string buildVersion;

// Runs the configured server in window mode.
using WindowRunner = std::function<void(dz::http::Server&)>;

struct Startup {
  // Default of -dir; also decides on the update layer (only the default directory is updated).
  std::string defaultSiteDir = "build-docs-offline";
  // Window mode; empty in the plain build.
  WindowRunner windowRunner;
  // The product whose names the application build's files and window use; empty in the plain build.
  Product product;
};

// "host:port", or "[host]:port" when the host contains a colon (the host is used unchanged).
std::string listenAddress(const std::string& host, long long port);

}  // namespace dazuvurar
