// The inside of a connection: its state machine (conn.cpp) and its response writer
// (response_writer.cpp). Private to the HTTP server.
#pragma once

#include "internal/platform/base/unique_fd.hpp"
#include "internal/platform/http/conn.hpp"
#include "internal/platform/http/request_parser.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <sys/uio.h>
#include <vector>

namespace dz::http::detail {

constexpr std::size_t kBodyBuffer = 4096;          // reply bytes held back to learn the reply's length
constexpr std::size_t kDiscardLimit = 256 * 1024;  // unread request body read away after a reply
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kKeptString = 4096;  // larger request strings are given back after a request
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr std::size_t kLingerLimit = 1024 * 1024;  // bytes read away at most while lingering

// How serving a request ended for the connection; sending: the reply's file tail is still going out
// (see Writer::sendTail); draining: the reply is out, the rest of an unread body still to come.
enum class End { keep, close, linger, sending, draining };

inline iovec iov(const void* p, std::size_t n) { return iovec{const_cast<void*>(p), n}; }

// Clears `s`, giving its storage back when it is large: one request with a long header must not
// make every later one on the connection (or on a recycled connection object) hold that much.
inline void clearShrinking(std::string& s) {
  if (s.capacity() > kKeptString) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

// What the response writer needs of its connection: the socket and its waits, whether the
// connection may stay open after the reply, and the request body the handler left unread.
class ReplyConnection {
 public:
  virtual int socket() const = 0;
  virtual WaitHook* socketWaits() = 0;
  // The request allows keep-alive, nothing has asked to close, and the server is not stopping.
  virtual bool mayKeepAlive() const = 0;
  virtual bool http11() const = 0;
  virtual void closeAfterReply() = 0;
  // The reply has failed: the connection closes, and the request's context is cancelled.
  virtual void abandonReply() = 0;
  virtual bool closing() const = 0;
  // A long or streaming reply is under way: the connection's loop may be handed to another thread.
  virtual void announceLong() = 0;
  // Reads away what has come of an unread body before the head goes out; false when the
  // connection cannot stay open through the rest of it.
  virtual bool keepThroughBody() = 0;
  // Reads away the unread body after the reply without waiting; false when it is too long or failed.
  virtual bool readAwayBody() = 0;
  virtual bool unreadInput() const = 0;
  virtual bool bodyDone() const = 0;

 protected:
  ~ReplyConnection() = default;
};

// The response writer of a connection's current request; it belongs to the request's state
// (RequestState), which goes from connection to connection, and reaches the connection it serves
// only through ReplyConnection.
class ReplyWriter final : public ResponseWriter {
 public:
  // The connection whose request this writer answers from now on.
  void bind(ReplyConnection& c) { c_ = &c; }

  // `now`: the request's clock read, which also picks the Date line.
  void reset(bool isHead, Clock::time_point now, Clock::time_point deadline);
  // Sends what is left of the reply once the handler has returned.
  End finish();
  // A reply that ends with a file part (its declared length reached by writeFile) or with body
  // parts (writeParts) sends that part, or those parts, after the handler has returned, without
  // waiting: as much as the socket takes each time it is writable, so that a large file to a slow
  // reader holds neither a thread nor the loop; at most a turn's worth at a time, so that a fast
  // reader's does not hold the loop either (more: the socket takes more).
  enum class Tail { done, again, more, failed };
  Tail sendTail();
  // The rest of finish once the file tail has gone out.
  End conclude();
  End ended();  // how the connection goes on once everything is sent

  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  Result<void> write(std::string_view data) override;
  Result<void> writeFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  Result<void> writeParts(int fd, std::unique_ptr<BodyParts> parts) override;
  Result<void> flush() override;
  Result<void> clearWriteDeadline() override {
    c_->announceLong();  // a reply without a time limit is a long one
    deadline_ = kNoDeadline;
    return {};
  }
  bool replyPending() const override { return tail_.has_value() && !failed_; }
  void whenReplySent(std::function<void()> done) override {
    if (replyPending()) {
      afterSent_ = std::move(done);
    } else {
      done();
    }
  }
  Progress progress() const override { return {sent_, declared_, failed_.has_value()}; }
  // Runs what whenReplySent left for the end of the reply: it has gone out, failed, or the
  // connection is closing (which cuts off a file part still going out).
  void replySent() {
    if (tail_ && !failed_) failed_ = failure("http: connection closed");
    if (auto done = std::exchange(afterSent_, nullptr)) done();
  }
  Clock::time_point deadline() const { return deadline_; }
  void releaseLarge() {
    tail_.reset();
    headers_.clear();
    clearShrinking(head_);
    clearShrinking(pending_);
  }

 private:
  enum class Framing { length, chunked, untilClose, none };

  Result<void> admit(std::uint64_t n);
  void sendInformational(int status);
  void appendFields();
  void decideFraming(bool final);
  Result<void> emit(std::string_view data, std::uint64_t fileBytes, bool last);
  Error fail(Error e);

  struct FileTail {
    UniqueFd fd;  // a duplicate: the handler closes its own when it returns
    std::uint64_t offset, length;  // the region going out
    // Body parts: the current part's text still to go in front of the region, the parts after it,
    // and the body bytes they may still add (what is left of the declared length).
    std::string_view text;
    std::unique_ptr<BodyParts> parts;
    std::uint64_t left = 0;
  };
  bool nextPart(FileTail& t);
  Tail sendText(FileTail& t, std::uint64_t& turn);

  ReplyConnection* c_ = nullptr;
  std::optional<FileTail> tail_;
  std::function<void()> afterSent_;
  Headers headers_;
  std::string head_;     // status line and fields, completed when the framing is known
  std::string pending_;  // body bytes not yet sent
  std::optional<Error> failed_;
  std::optional<std::uint64_t> declared_;  // the handler's Content-Length
  std::uint64_t written_ = 0;
  std::uint64_t sent_ = 0;  // body bytes handed to the socket
  Clock::time_point deadline_ = kNoDeadline;
  Clock::time_point now_{};
  Framing framing_ = Framing::length;
  int status_ = 200;
  bool isHead_ = false;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool bodyAllowed_ = true;
  bool crlfOwed_ = false;  // a chunk sent by sendfile still needs its closing CRLF
  bool handlerClose_ = false;
  bool hasDate_ = false;
  bool tailWaited_ = false;  // the file tail has waited for the socket at least once
};

// What a request needs from its first byte to the end of its reply: the bytes received and not
// parsed yet, the request and its parser, the reply writer, how far the body has been read and the
// request's context. A connection holds one only while a request is in progress (see
// Conn::takeState); between requests it is back in its loop's RequestStates, for the next request of
// any connection there.
struct RequestState {
  // The read buffer: bytes [begin, end) of buf are received and not yet parsed. It is the thread's
  // scratch space while a step reads (scratchSpace()); bytes still unparsed when the step ends (the
  // start of a header, a pipelined request) move to own.
  char* buf = nullptr;  // own's bytes, the thread's scratch space, or none
  std::size_t bufSize = 0;
  bool scratch = false;  // buf is the thread's scratch space
  std::vector<char> own;
  std::size_t begin = 0, end = 0;

  Request req;
  std::optional<RequestParser> parser;
  ReplyWriter writer;
  Clock::time_point readDeadline = kNoDeadline;
  bool keepAlive = false;
  bool closeAfter = false;
  bool bodyDone = true;
  bool expectContinue = false;
  bool sentContinue = false;
  std::uint64_t drained = 0;  // bytes of the current request body read away

  std::mutex ctxMu;  // handlers may ask for the context from threads of their own
  std::optional<Context> ctx;
  std::uint64_t watchToken = 0;
};

class Conn::Impl final : public Connection, public WaitHook, private ReplyConnection {
 public:
  explicit Impl(ServerCore& core) : core_(core) {}

  bool open(int fd, const sockaddr_storage& peer, Clock::time_point acceptedAt);
  void close();
  void takeState(RequestStates& states);
  void giveState(RequestStates& states);
  Step step();
  Step stepHere();
  bool hasBuffered() const { return x_ && x_->begin != x_->end; }
  bool betweenRequests() const { return phase_ == Phase::idle; }
  bool lingering() const { return phase_ == Phase::linger; }
  bool sending() const { return phase_ == Phase::sending; }
  bool draining() const { return phase_ == Phase::drain; }
  Step linger();
  Clock::time_point deadline() const;
  void setHost(ConnHost* host) { host_ = host; }
  int fd() const { return fd_.get(); }

  Result<std::size_t> readBody(char* buf, std::size_t n) override;
  Context context() override;
  void closeAfterReply() override { x_->closeAfter = true; }
  bool beforeWait() override { return mayBlock(); }

 private:
  using Writer = ReplyWriter;

  enum class Phase { fresh, idle, header, linger, sending, drain };
  enum class Parse { done, more, bad };
  // How far reading away an unread body got without waiting; over: past kDiscardLimit, or the
  // client holds the body back for a 100 Continue that was never sent.
  enum class Drain { done, wait, over, failed };

  Step advance();
  Step continueSending();
  Step continueDraining();
  Step afterReply(End how);
  bool beginRequest();
  void noteStart(Clock::time_point now);
  void noteStart() {
    if (!startKnown_) noteStart(Clock::now());
  }
  bool endRequest();
  Parse parseHeader(int& status);
  End serveParsed();
  End replyMalformed(int status, std::string_view detail = {});
  bool callHandler();

  Drain drainBody();
  // After a reply whose head is still to go: whether the connection can stay open while the rest of
  // an unread body is read away; reads away what has come meanwhile.
  bool keepThroughBody() override;
  bool unreadInput() const override { return !x_->bodyDone || x_->begin != x_->end; }
  bool http11() const override { return x_->req.versionMinor >= 1; }
  // ReplyConnection, the rest.
  int socket() const override { return fd_.get(); }
  WaitHook* socketWaits() override { return this; }
  bool mayKeepAlive() const override { return x_->keepAlive && !x_->closeAfter && !core_.stopping(); }
  void abandonReply() override {
    x_->closeAfter = true;
    cancelContext();
  }
  bool closing() const override { return x_->closeAfter; }
  void announceLong() override { mayBlock(); }
  bool readAwayBody() override {
    Drain d = drainBody();
    return d != Drain::over && d != Drain::failed;
  }
  bool bodyDone() const override { return x_->bodyDone; }
  void endContext();
  void cancelContext();
  bool mayBlock() {
    return host_ == nullptr || host_->mayBlock();
  }

  Clock::time_point headerDeadline(Clock::time_point start) const {
    return std::min(deadlineAfter(start, core_.config.readHeaderTimeout), deadlineAfter(start, core_.config.readTimeout));
  }

  std::string_view buffered() const { return std::string_view(x_->buf + x_->begin, x_->end - x_->begin); }
  void consume(std::size_t n) {
    x_->begin += n;
    if (x_->begin == x_->end) x_->begin = x_->end = 0;
  }
  bool makeRoom();
  void attachBuffer();
  void keepBuffered(Step s);
  void dropBuffer();
  void shrinkBuffers();
  void shrinkReadBuffer();
  IoResult fill(Clock::time_point deadline);
  IoResult fillNow();
  void skipBlankLines();

  // What the connection keeps between requests: the socket, where it is, its deadlines and its
  // entry in the registry. The rest is the request state, held while a request is in progress.
  ServerCore& core_;
  ConnHost* host_ = nullptr;
  UniqueFd fd_;
  Phase phase_ = Phase::fresh;
  bool startKnown_ = false;  // whether start_ holds the current request's start
  Clock::time_point acceptedAt_, start_, idleSince_, lingerUntil_;
  std::size_t lingered_ = 0;  // bytes read away while lingering
  ConnEntry entry_;
  std::string remote_;
  std::unique_ptr<RequestState> x_;
};

}  // namespace dz::http::detail
