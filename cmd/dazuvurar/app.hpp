// Package-level values that the start-up reads; the application build's start-up step replaces
// defaultSiteDir and sets windowRunner before main reads the command line.
#pragma once

#include "internal/platform/http/server.hpp"

#include <functional>
#include <string>

namespace dazuvurar {

// Content version of the built-in site, fixed at build time.
extern const std::string buildVersion;

// Default of -dir; read once to define the flag and once to decide on the update layer.
extern std::string defaultSiteDir;

// Runs the configured server in window mode; empty in the plain build.
using WindowRunner = std::function<void(dz::http::Server&)>;
extern WindowRunner windowRunner;

// "host:port", or "[host]:port" when the host contains a colon (the host is used unchanged).
std::string listenAddress(const std::string& host, long long port);

}  // namespace dazuvurar
