// One application per user: a later launch finds the running one through a unix socket and asks it
// for another window, instead of starting a second server on another port (another origin, with
// settings of its own) whose window state would race the first one's.
#pragma once

#include "internal/platform/base/unique_fd.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace dazuvurar {

struct InstanceClaim {
  dz::UniqueFd listener;   // set when this launch is the first: later launches connect here
  bool handedOff = false;  // a running application opened a window for this launch
};

// The socket beside the window's other files, in the product's `dataFolder`: under
// $XDG_RUNTIME_DIR when it is set, else under the configuration directory; "" when neither is known.
std::string windowSocketPath(std::string_view dataFolder);

// Connects to the application listening on `path` and asks it for a window, waiting at most
// `answerWait` for its answer; when none listens there (or what is left there is a stale socket),
// listens on it instead. Anything else (no path, a path too long for a socket, a running
// application that does not answer) gives neither, and the launch runs on its own as before.
InstanceClaim claimWindowInstance(const std::string& path, std::chrono::milliseconds answerWait);

}  // namespace dazuvurar
