// The application build: start-up inside the application folder and window mode.
#pragma once

#include "internal/platform/http/server.hpp"

#include <string>

namespace dazuvurar {

// Runs before the command line is read: finds the running executable (the file a symbolic link to
// it leads to), points defaultSiteDir at the site inside the application folder
// (<exe dir>/../Resources/site) and selects window mode.
// A failure to find the executable is fatal.
void applicationStartup(const std::string& argv0);

// Puts the update layer in front of the server's handler when window mode is selected and `dirFlag`
// (the -dir value as typed, or its default) is exactly the default site directory.
void installUpdateLayer(dz::http::Server& server, const std::string& dirFlag, const std::string& index);

// Window mode: the language endpoint in front, listening (on a system-chosen port when the address
// is taken), serving on its own thread, and the document window on the calling (main) thread.
void serveInWindow(dz::http::Server& server);

}  // namespace dazuvurar
