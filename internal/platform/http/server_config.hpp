// What a server is told: its address, its handler, its time-outs and limits, its event loops.
// Apart from server.hpp so that the server's inside (server_core.hpp) needs only this.
#pragma once

#include "internal/platform/http/http.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace dz::http {

struct ServerConfig {
  std::string address;
  Handler handler;
  std::chrono::milliseconds readHeaderTimeout{10'000};
  std::chrono::milliseconds readTimeout{30'000};
  std::chrono::milliseconds writeTimeout{30'000};
  std::chrono::milliseconds idleTimeout{120'000};
  std::size_t maxHeaderBytes = 1 << 20;
  // Event loops, each answering requests on its own thread and handing itself to another thread
  // when a request would block; 0 means one per CPU that the process may run on.
  unsigned eventLoops = 0;
};

}  // namespace dz::http
