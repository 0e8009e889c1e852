#include "cmd/dazuvurar/request_log.hpp"

#include "internal/platform/log/log.hpp"
#include "internal/platform/text/text.hpp"

#include <chrono>
#include <string>

namespace dazuvurar {

namespace {

// Appends the path as it was decoded, but with every control byte as %XX, so that no path can end
// its log line early or start a line of its own.
void appendPath(std::string& line, std::string_view path) {
  constexpr char digits[] = "0123456789ABCDEF";
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      const char escaped[] = {'%', digits[c >> 4], digits[c & 0xf]};
      line.append(escaped, sizeof escaped);
    } else {
      line.push_back(ch);
    }
  }
}

}  // namespace

dz::http::Handler logRequests(dz::http::Handler next) {
  return [next = std::move(next)](dz::http::ResponseWriter& w, dz::http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    loggingResponseWriter lw(w);
    next(lw, r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::string line;
    line.reserve(r.method.size() + r.path.size() + 24);
    line.append(r.method).append(" ");
    appendPath(line, r.path);
    line.append(" ").append(std::to_string(lw.status)).append(" ");
    line.append(dz::text::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    dz::log::line(line);
  };
}

}  // namespace dazuvurar
