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

template <class T>
std::string_view decimal(T v, char (&buf)[24]) {
  return std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void logLine(const dz::http::Request& r, int code, std::chrono::steady_clock::time_point start,
             const dz::http::ResponseWriter::Progress& reply) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::string escaped;
  char status[24], sent[24], length[24];
  const std::string duration = dz::text::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  // The parts go to the log as they are: no line is put together first.
  const std::string_view path = loggedPath(r.path, escaped);
  const std::string_view statusText = decimal(code, status);
  if (!reply.cut) {
    dz::log::requestLine({r.method, " ", path, " ", statusText, " ", duration});
  } else if (reply.length) {
    dz::log::requestLine({r.method, " ", path, " ", statusText, " ", duration, " (cut off: ", decimal(reply.sent, sent), " of ",
                          decimal(*reply.length, length), " bytes sent)"});
  } else {
    dz::log::requestLine({r.method, " ", path, " ", statusText, " ", duration, " (cut off: ", decimal(reply.sent, sent), " bytes sent)"});
  }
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
      w.whenReplySent([&w, &r, start, status = lw.status] { logLine(r, status, start, w.progress()); });
    } else {
      logLine(r, lw.status, start, w.progress());
    }
  };
}

}  // namespace dazuvurar
