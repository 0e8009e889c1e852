// An HTTPS client for fetching files: GET with a streamed body, a total time-out per request, and
// cancellation through a Context.
#pragma once

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::httpclient {

namespace detail {
struct ClientState;
}

struct ClientConfig {
  // Covers connecting, sending, waiting for the reply and reading the whole body.
  std::chrono::milliseconds timeout = std::chrono::seconds(600);
  // A request that receives nothing for this long while the caller waits for it (the reply's
  // headers, or body bytes) fails at once with kind stalled; zero means no such limit.
  std::chrono::milliseconds stall = std::chrono::seconds(60);
  // A body that the caller waits for at less than this many bytes a second, averaged over each
  // stretch of `stall` spent waiting, fails with kind stalled too (a drip is a stall); zero
  // means no such limit.
  std::int64_t lowRate = 1024;
};

struct Header {
  std::string name;  // as the server sent it
  std::string value;
};

// A reply whose status line and headers have arrived; the body is read with read(). Destroying it
// aborts a transfer still in progress and releases its connection.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  // The header fields of the final reply, in the order received.
  const std::vector<Header>& headers() const;
  // The value of the first field named `name`, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;

  // Up to n bytes of the body; 0 at its end. Waits for data while checking the request's context,
  // so a cancelled context or a passed deadline ends the read with `Get "URL": context canceled`
  // (or deadline exceeded), and a wait longer than the stall limit with
  // `Get "URL": stalled: nothing received for 60s` (or, for a trickle below the low rate,
  // `Get "URL": stalled: N bytes in 60s`). Once an error has been returned, every later call
  // returns it again.
  Result<std::size_t> read(char* buf, std::size_t n);

  // Aborts the transfer now rather than at destruction.
  void close();

 private:
  friend class Client;
  struct Transfer;
  explicit Response(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

// Safe for concurrent use; idle connections are kept for reuse by later requests.
//
// Redirects are never followed (a 3xx reply is returned like any other), no cookies are kept, and
// no request headers are added beyond libcurl's own. Certificates are verified against the system
// store plus, when set at construction, the file named by SSL_CERT_FILE and the folder named by
// SSL_CERT_DIR. Proxies come from the environment (http_proxy, https_proxy, no_proxy).
class Client {
 public:
  explicit Client(ClientConfig config = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends GET, with `headers` added to the request (such as Range), and returns once the final
  // reply's headers have arrived, whatever its status. Errors: `Get "URL": reason` for transport
  // failures (name resolution, connection, TLS, the client's time-out, kind deadline; the stall
  // limit, kind stalled) and for the end of `ctx` (kind canceled or deadline).
  Result<Response> get(const Context& ctx, const std::string& url, const std::vector<Header>& headers = {}) const;

 private:
  std::shared_ptr<detail::ClientState> state_;
};

}  // namespace dz::httpclient
