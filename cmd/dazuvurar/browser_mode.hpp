// Browser mode: serve on the main flow, open the browser, stop gracefully on an interrupt, and reuse
// an instance that already serves the same address.
#pragma once

#include "internal/platform/base/error.hpp"
#include "internal/platform/http/server.hpp"

#include <string>

namespace dazuvurar {

// Starts the system's URL opener with `url` as its only argument and does not wait for it.
dz::Result<void> openBrowser(const std::string& url);

// Whether the error of a network operation was caused by EADDRINUSE.
bool isAddrInUse(const dz::Error& err);

// True when a GET of `url` with a 2-second total time-out yields any HTTP response at all.
bool checkServiceAvailable(const std::string& url);

// Listens and serves until the server stops; ends the process on a fatal server error.
void runBrowserMode(dz::http::Server& server, const std::string& host, long long port, bool open,
                    const std::string& siteDir);

}  // namespace dazuvurar
