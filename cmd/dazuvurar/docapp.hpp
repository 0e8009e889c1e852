// The application build: start-up inside the application folder, its layers in front of the site,
// and window mode.
#pragma once

#include "cmd/dazuvurar/app.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/mime/mime.hpp"

#include <memory>
#include <string>

namespace dazuvurar {

// Runs before the command line is read: finds the running executable (the file a symbolic link to
// it leads to), points the default site directory at the site inside the application folder
// (<exe dir>/../Resources/site) and selects window mode for `product`. A failure to find the
// executable is fatal.
Startup applicationStartup(const std::string& argv0, Product product);

// The application's layers in front of `next`: the update layer when window mode is selected by
// start-up and `dirFlag` (the -dir value as typed, or its default) is exactly the default site
// directory; then, when the window is shown (`inWindow`), the language endpoint in front of all.
// Both keep their files in the folder of the start-up's product.
dz::http::Handler applicationLayers(dz::http::Handler next, const Startup& startup, const std::string& dirFlag,
                                    const std::string& index, bool inWindow,
                                    std::shared_ptr<const dz::mime::TypeTable> types);

// Window mode: listening (on a system-chosen port when the address is taken, remembered in the
// product's folder), serving on its own thread, and the product's document window on the calling
// (main) thread.
void serveInWindow(dz::http::Server& server, const Product& product);

}  // namespace dazuvurar
