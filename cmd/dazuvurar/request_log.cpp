#include "cmd/dazuvurar/request_log.hpp"

#include "internal/platform/log/log.hpp"
#include "internal/platform/text/text.hpp"

#include <chrono>
#include <string>

namespace dazuvurar {

dz::http::Handler logRequests(dz::http::Handler next) {
  return [next = std::move(next)](dz::http::ResponseWriter& w, dz::http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    loggingResponseWriter lw(w);
    next(lw, r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::string line;
    line.reserve(r.method.size() + r.path.size() + 24);
    line.append(r.method).append(" ").append(r.path).append(" ").append(std::to_string(lw.status)).append(" ");
    line.append(dz::text::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    dz::log::line(line);
  };
}

}  // namespace dazuvurar
