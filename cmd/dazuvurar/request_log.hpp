// The request log: one line per request answered by the wrapped handler.
#pragma once

#include "internal/platform/http/http.hpp"

namespace dazuvurar {

// Records the status a handler sets. Only the header map, the status and the body writes reach the
// wrapped writer; flushing and deadline control are not offered.
class loggingResponseWriter final : public dz::http::ResponseWriter {
 public:
  explicit loggingResponseWriter(dz::http::ResponseWriter& w) : ResponseWriter_(w) {}

  dz::http::Headers& header() override { return ResponseWriter_.header(); }
  void writeHeader(int code) override {
    status = code;
    ResponseWriter_.writeHeader(code);
  }
  dz::Result<void> write(std::string_view data) override { return ResponseWriter_.write(data); }
  // File bytes are body writes too; passing them on keeps the zero-copy path.
  dz::Result<void> writeFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    return ResponseWriter_.writeFile(fd, offset, length);
  }
  dz::Result<void> writeParts(int fd, std::unique_ptr<dz::http::BodyParts> parts) override {
    return ResponseWriter_.writeParts(fd, std::move(parts));
  }
  bool replyPending() const override { return ResponseWriter_.replyPending(); }
  void whenReplySent(std::function<void()> done) override { ResponseWriter_.whenReplySent(std::move(done)); }

  dz::http::ResponseWriter& ResponseWriter_;
  int status = 200;
};

// Logs "METHOD PATH STATUS DURATION" after `next` has finished with the request, once its reply has
// gone out (a large file's end may still be on its way when `next` returns); control bytes of
// the path (0x00-0x1F, 0x7F) are written as %XX, so one request is always one line. A reply cut
// off before its end (the client went away, the server closed at its shutdown deadline) adds what
// it had sent: " (cut off: N of M bytes sent)".
dz::http::Handler logRequests(dz::http::Handler next);

}  // namespace dazuvurar
