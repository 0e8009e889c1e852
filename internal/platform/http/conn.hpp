// Serving one HTTP/1.1 connection from its first byte to its close: request parsing, the request
// body, the response writer and keep-alive (conn_impl.hpp shows the parts). Private to the server.
#pragma once

#include "internal/platform/http/server_core.hpp"

#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace dz::http::detail {

// What a connection tells the event loop that runs it.
class ConnHost {
 public:
  // The request being served may block from now on: it is about to wait for its socket, or its
  // handler has announced a long or streaming reply (context, flush, clearWriteDeadline). Comes
  // from any thread that serves the request, possibly many times per request. False when the
  // request must not block: it runs on an event loop that no other thread could take over, and a
  // socket wait then fails at once (the connection closes) rather than stall the loop.
  virtual bool mayBlock() = 0;

 protected:
  ~ConnHost() = default;
};

// How far Conn::step got.
enum class Step {
  wait,    // needs more bytes than the socket has: between requests or inside a request's header
  served,  // answered a request; the connection stays open
  close,   // the connection has ended: close it
  linger,  // close it after reading away what the peer still sends
  more,    // a reply's file part has had its turn and the socket takes more: go on after the others
};

struct RequestState;

// The request states of one loop's connections (conn_impl.hpp): a connection takes one as a session
// begins and gives it back once it waits between requests, so that an idle connection holds none,
// and the next request reuses one rather than allocate it. There are as many as the loop's requests
// in progress have needed at once; after a burst of them all but a few spares go back to the
// allocator. Used by the loop's running thread only.
class RequestStates {
 public:
  RequestStates();
  ~RequestStates();
  RequestStates(const RequestStates&) = delete;
  RequestStates& operator=(const RequestStates&) = delete;

  std::unique_ptr<RequestState> take();
  void give(std::unique_ptr<RequestState> s);
  // Whether many were taken at once and at most half of those are still out.
  bool burstEnded() const;
  // Frees the spares beyond a few.
  void trim();

 private:
  std::vector<std::unique_ptr<RequestState>> spare_;
  std::size_t out_ = 0;   // taken and not given back
  std::size_t peak_ = 0;  // the most out at once since the last trim
};

// One connection's state; the event loops keep one per connection and reuse it for later ones.
class Conn {
 public:
  explicit Conn(ServerCore& core);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Takes an accepted, non-blocking socket; false when the server is stopping (the socket is
  // closed then).
  bool open(int fd, const sockaddr_storage& peer, Clock::time_point acceptedAt);
  // Unregisters and closes the socket.
  void close();
  // Takes a request state unless the connection holds one: before anything reads. Together with
  // giveState on the thread that runs the loop of `states`.
  void takeState(RequestStates& states);
  // Gives the request state back when nothing is in progress: the connection waits for a request
  // (its first or the next) or lingers, with nothing buffered; or it is closed.
  void giveState(RequestStates& states);

  // Reads what the socket holds without waiting and, once a request's header is complete, serves
  // that request; from then on it may block, telling the host first.
  Step step();
  // Received bytes not used yet: the start of a pipelined request.
  bool buffered() const;
  // Between requests (rather than before the first or inside a header).
  bool betweenRequests() const;
  // Answers Step::linger without waiting: the first call half-closes the connection; each call reads
  // away what the peer has sent meanwhile. Step::wait while the peer may still send (until
  // deadline()), Step::close when the connection is to be closed now. step() goes on with it.
  Step linger();
  bool lingering() const;
  // Waiting for room in the socket to send the rest of a reply (deadline() is the write deadline).
  bool sending() const;
  // Waiting for the rest of a request body that its handler left unread, to read it away after the
  // reply (deadline() is the read deadline).
  bool draining() const;
  // When waiting for the next bytes must end: the read-header, idle or linger deadline; kNoDeadline
  // when that time-out is off.
  Clock::time_point deadline() const;

  void setHost(ConnHost* host);
  int fd() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dz::http::detail
