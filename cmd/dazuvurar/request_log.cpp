#include "cmd/dazuvurar/request_log.hpp"

#include "internal/platform/log/log.hpp"
#include "internal/platform/text/text.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>

namespace dazuvurar {

namespace {

// The path as it was decoded, but with every control byte as %XX, so that no path can end its log
// line early or start a line of its own. `escaped` holds the text when a byte had to change.
std::string_view loggedPath(std::string_view path, std::string& escaped) {
  auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  auto it = std::find_if(path.begin(), path.end(), [&](char c) { return control(static_cast<unsigned char>(c)); });
  if (it == path.end()) return path;
  constexpr char digits[] = "0123456789ABCDEF";
  escaped.reserve(path.size() + 8);
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (control(c)) {
      const char hex[] = {'%', digits[c >> 4], digits[c & 0xf]};
      escaped.append(hex, sizeof hex);
    } else {
      escaped.push_back(ch);
    }
  }
  return escaped;
}

void logLine(const dz::http::Request& r, int code, std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::string escaped;
  char status[12];
  const auto statusEnd = std::to_chars(status, status + sizeof status, code).ptr;
  const std::string duration = dz::text::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  // The parts go to the log as they are: no line is put together first.
  dz::log::line({r.method, " ", loggedPath(r.path, escaped), " ", std::string_view(status, static_cast<std::size_t>(statusEnd - status)), " ",
                 duration});
}

}  // namespace

dz::http::Handler logRequests(dz::http::Handler next) {
  return [next = std::move(next)](dz::http::ResponseWriter& w, dz::http::Request& r) {
    // The server's clock read for the request stands for its start; one clock read fewer.
    const auto start = r.received != std::chrono::steady_clock::time_point{} ? r.received : std::chrono::steady_clock::now();
    loggingResponseWriter lw(w);
    next(lw, r);
    if (w.replyPending()) {
      // The request stays as it is until its reply has gone out.
      w.whenReplySent([&r, start, status = lw.status] { logLine(r, status, start); });
    } else {
      logLine(r, lw.status, start);
    }
  };
}

}  // namespace dazuvurar
