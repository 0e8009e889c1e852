// The connection's state machine: reading requests, their headers and bodies, keep-alive,
// pipelining, the replies to malformed requests and lingering after them.
#include "internal/platform/http/conn_impl.hpp"

#include "internal/platform/base/ascii.hpp"
#include "internal/platform/base/hex.hpp"
#include "internal/platform/http/header_text.hpp"
#include "internal/platform/http/request_target.hpp"
#include "internal/platform/http/sockaddr.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <sys/socket.h>
#include <unistd.h>

namespace dz::http::detail {

namespace {

Step toStep(End how) { return how == End::linger ? Step::linger : Step::close; }

}  // namespace

Conn::Conn(ServerCore& core) : impl_(std::make_unique<Impl>(core)) {}
Conn::~Conn() = default;
bool Conn::open(int fd, const sockaddr_storage& peer, Clock::time_point acceptedAt) {
  return impl_->open(fd, peer, acceptedAt);
}
void Conn::close() { impl_->close(); }
void Conn::takeState(RequestStates& states) { impl_->takeState(states); }
void Conn::giveState(RequestStates& states) { impl_->giveState(states); }
Step Conn::step() { return impl_->step(); }
bool Conn::buffered() const { return impl_->hasBuffered(); }
bool Conn::betweenRequests() const { return impl_->betweenRequests(); }
bool Conn::lingering() const { return impl_->lingering(); }
bool Conn::sending() const { return impl_->sending(); }
bool Conn::draining() const { return impl_->draining(); }
Step Conn::linger() { return impl_->linger(); }
Clock::time_point Conn::deadline() const { return impl_->deadline(); }
void Conn::setHost(ConnHost* host) { impl_->setHost(host); }
int Conn::fd() const { return impl_->fd(); }

// The socket inherits TCP_NODELAY from the listening socket (see Server::serve).
bool Conn::Impl::open(int fd, const sockaddr_storage& peer, Clock::time_point acceptedAt) {
  fd_.reset(fd);
  entry_.fd = fd;
  phase_ = Phase::fresh;
  acceptedAt_ = acceptedAt;
  lingered_ = 0;
  remote_ = formatSockaddr(peer);
  if (!core_.enter(entry_)) {
    fd_.reset();
    return false;
  }
  return true;
}

void Conn::Impl::close() {
  if (!fd_) return;
  if (x_) x_->writer.replySent();  // a reply cut off while its file part was going out
  core_.leave(entry_);  // before the close: the registry may shut the descriptor down until then
  fd_.reset();
  if (!x_) return;
  dropBuffer();
  shrinkBuffers();
  // The state goes on to other requests: a reply cut off while its file part was going out must
  // not keep that file open meanwhile (its disk space, an archive an update has replaced).
  x_->writer.releaseLarge();
}

void Conn::Impl::takeState(RequestStates& states) {
  if (x_) return;
  x_ = states.take();
  x_->writer.bind(*this);
  x_->req.connection = this;
}

void Conn::Impl::giveState(RequestStates& states) {
  if (!x_) return;
  const bool waiting = phase_ == Phase::fresh || phase_ == Phase::idle || phase_ == Phase::linger;
  if (fd_ && !(waiting && x_->begin == x_->end)) return;
  states.give(std::move(x_));  // its buffer went at the end of the step, or with the close
}

namespace {

// A few spares stay for the next requests; a burst is many more requests in progress at once.
constexpr std::size_t kKeptStates = 16;
constexpr std::size_t kBurstStates = 4 * kKeptStates;

}  // namespace

RequestStates::RequestStates() = default;
RequestStates::~RequestStates() = default;

std::unique_ptr<RequestState> RequestStates::take() {
  std::unique_ptr<RequestState> s;
  if (spare_.empty()) {
    s = std::make_unique<RequestState>();
  } else {
    s = std::move(spare_.back());
    spare_.pop_back();
  }
  peak_ = std::max(peak_, ++out_);
  return s;
}

void RequestStates::give(std::unique_ptr<RequestState> s) {
  --out_;
  spare_.push_back(std::move(s));
}

bool RequestStates::burstEnded() const { return peak_ >= kBurstStates && out_ <= peak_ / 2; }

void RequestStates::trim() {
  if (spare_.size() > kKeptStates) {
    spare_.resize(kKeptStates);
    spare_.shrink_to_fit();
  }
  peak_ = out_;
}

// Gives back what one large request made the read buffer and the request grow to; pipelined bytes
// that are already buffered stay.
void Conn::Impl::shrinkBuffers() {
  Request& r = x_->req;
  r.headers.clear();
  for (std::string* s : {&r.method, &r.target, &r.path, &r.rawQuery, &r.host}) clearShrinking(*s);
  shrinkReadBuffer();
}

// After a long header has been parsed: a buffer grown for it goes back to the usual size.
void Conn::Impl::shrinkReadBuffer() {
  if (x_->scratch || x_->bufSize <= kReadChunk || x_->end - x_->begin > kReadChunk) return;
  std::vector<char> small(kReadChunk);
  std::memcpy(small.data(), x_->buf + x_->begin, x_->end - x_->begin);
  x_->end -= x_->begin;
  x_->begin = 0;
  x_->own.swap(small);
  x_->buf = x_->own.data();
  x_->bufSize = x_->own.size();
}

namespace {

// The read space of the thread that serves a connection: a thread serves one connection at a time,
// and a connection keeps its bytes in its own buffer before another can have this one.
char* scratchSpace() {
  thread_local std::unique_ptr<char[]> space;
  if (!space) space.reset(new char[kReadChunk]);
  return space.get();
}

}  // namespace

// A connection without buffered bytes reads into its thread's scratch space.
void Conn::Impl::attachBuffer() {
  if (x_->buf != nullptr) return;
  x_->buf = scratchSpace();
  x_->bufSize = kReadChunk;
  x_->scratch = true;
  x_->begin = x_->end = 0;
}

// At the end of a step: bytes still unparsed move from the scratch space into the connection's own
// buffer; a connection with none left lets go of its buffer, and one that ends of any it has.
void Conn::Impl::keepBuffered(Step s) {
  if (s == Step::close || s == Step::linger || x_->begin == x_->end) {
    dropBuffer();
    return;
  }
  if (!x_->scratch) return;
  const std::size_t n = x_->end - x_->begin;
  std::vector<char> mine(std::max<std::size_t>(n, 1024));
  std::memcpy(mine.data(), x_->buf + x_->begin, n);
  x_->own.swap(mine);
  x_->buf = x_->own.data();
  x_->bufSize = x_->own.size();
  x_->scratch = false;
  x_->begin = 0;
  x_->end = n;
}

void Conn::Impl::dropBuffer() {
  std::vector<char>().swap(x_->own);
  x_->buf = nullptr;
  x_->bufSize = 0;
  x_->scratch = false;
  x_->begin = x_->end = 0;
}

Step Conn::Impl::step() {
  Step s = stepHere();
  keepBuffered(s);
  return s;
}

Step Conn::Impl::stepHere() {
  if (phase_ == Phase::linger) return linger();
  try {
    if (phase_ == Phase::sending) return continueSending();
    if (phase_ == Phase::drain) return continueDraining();
    return advance();
  } catch (const std::exception&) {
    return Step::close;  // out of memory while parsing or replying: give up this connection
  }
}

// Lingering without waiting: half-closes once, then reads away what has come, until the peer closes,
// a limit is reached or the server is closing (close() is done by the caller on Step::close).
Step Conn::Impl::linger() {
  if (phase_ != Phase::linger) {
    phase_ = Phase::linger;
    lingerUntil_ = Clock::now() + kLinger;
    lingered_ = 0;
    ::shutdown(fd_.get(), SHUT_WR);
  }
  std::array<char, 16 * 1024> scratch;
  while (!core_.closed() && lingered_ < kLingerLimit) {
    IoResult r = recvNow(fd_.get(), scratch.data(), scratch.size());
    if (r.status == IoStatus::again) return Step::wait;
    if (!r) break;
    lingered_ += r.bytes;
  }
  return Step::close;
}

Clock::time_point Conn::Impl::deadline() const {
  switch (phase_) {
    case Phase::fresh: return headerDeadline(acceptedAt_);
    case Phase::header: return headerDeadline(start_);
    case Phase::linger: return lingerUntil_;
    case Phase::sending: return x_->writer.deadline();
    case Phase::drain: return x_->readDeadline;
    case Phase::idle: break;
  }
  return deadlineAfter(idleSince_, core_.config.idleTimeout);
}

void Conn::Impl::skipBlankLines() {
  // Some clients send an extra CRLF after a request body; it is not the start of a request.
  std::string_view b = buffered();
  std::size_t n = 0;
  while (n < b.size() && (b[n] == '\r' || b[n] == '\n')) ++n;
  consume(n);
}

bool Conn::Impl::makeRoom() {
  attachBuffer();
  if (x_->end < x_->bufSize) return true;
  if (x_->begin > 0) {
    std::memmove(x_->buf, x_->buf + x_->begin, x_->end - x_->begin);
    x_->end -= x_->begin;
    x_->begin = 0;
    return true;
  }
  const std::size_t cap = core_.config.maxHeaderBytes + kReadChunk;
  if (x_->bufSize >= cap) return false;
  const std::size_t size = std::min(cap, std::max(x_->bufSize * 2, kReadChunk));
  if (x_->scratch) {
    std::vector<char> mine(size);
    std::memcpy(mine.data(), x_->buf, x_->end);
    x_->own.swap(mine);
    x_->scratch = false;
  } else {
    x_->own.resize(size);
  }
  x_->buf = x_->own.data();
  x_->bufSize = x_->own.size();
  return true;
}

IoResult Conn::Impl::fill(Clock::time_point deadline) {
  attachBuffer();
  IoResult r = recvSome(fd_.get(), x_->buf + x_->end, x_->bufSize - x_->end, deadline, this);
  if (r) x_->end += r.bytes;
  return r;
}

IoResult Conn::Impl::fillNow() {
  attachBuffer();
  IoResult r = recvNow(fd_.get(), x_->buf + x_->end, x_->bufSize - x_->end);
  if (r) x_->end += r.bytes;
  return r;
}

// Serves what the buffer and the socket hold; a read that would wait returns instead.
Step Conn::Impl::advance() {
  for (;;) {
    if (phase_ != Phase::header) {
      skipBlankLines();
      if (x_->begin == x_->end) {
        IoResult r = fillNow();
        if (r.status == IoStatus::again) return Step::wait;
        if (!r) return Step::close;
        continue;
      }
      if (!beginRequest()) return Step::close;
    }
    int status = 0;
    switch (parseHeader(status)) {
      case Parse::done: {
        End how = serveParsed();
        if (how == End::sending) {
          phase_ = Phase::sending;
          return continueSending();
        }
        return afterReply(how);
      }
      case Parse::bad: return toStep(replyMalformed(status));
      case Parse::more: break;
    }
    if (!makeRoom()) return toStep(replyMalformed(431));
    IoResult r = fillNow();
    if (r.status == IoStatus::again) {
      noteStart();  // the header waits for more: its time-outs need their start now
      return Step::wait;
    }
    if (!r) return Step::close;
  }
}

// Sends the reply's file tail as far as the socket takes it; once it is out the request ends as any.
Step Conn::Impl::continueSending() {
  switch (x_->writer.sendTail()) {
    case Writer::Tail::again: return Step::wait;
    case Writer::Tail::more: return Step::more;
    case Writer::Tail::failed:
      x_->writer.replySent();
      return Step::close;
    case Writer::Tail::done:
      x_->writer.replySent();
      break;
  }
  phase_ = Phase::header;
  return afterReply(x_->writer.conclude());
}

// The reply is out: the next request, or the rest of an unread body first.
Step Conn::Impl::afterReply(End how) {
  if (how == End::draining) {
    phase_ = Phase::drain;
    return Step::wait;  // drainBody found no more bytes just now
  }
  if (how != End::keep) return toStep(how);
  return endRequest() ? Step::served : Step::close;
}

// Reads away what has come of an unread body since the reply went out; once it has all come, the
// connection goes on with the next request.
Step Conn::Impl::continueDraining() {
  switch (drainBody()) {
    case Drain::wait: return Step::wait;
    case Drain::over: return Step::linger;
    case Drain::failed: return Step::close;
    case Drain::done: break;
  }
  phase_ = Phase::header;
  return endRequest() ? Step::served : Step::close;
}

// The first bytes of a request are buffered: its header time starts (at accept for the first).
// Later requests read the clock only once they must wait for the rest of their header, or else once
// the header is complete (serveParsed): a request that comes in one piece costs one clock read.
bool Conn::Impl::beginRequest() {
  startKnown_ = phase_ == Phase::fresh;
  start_ = acceptedAt_;
  phase_ = Phase::header;
  if (!core_.beginRequest(entry_)) return false;
  x_->req.headers.clear();
  x_->req.method.clear();
  x_->req.target.clear();
  x_->req.rawQuery.clear();
  x_->req.host.clear();
  x_->closeAfter = false;
  x_->expectContinue = x_->sentContinue = false;
  x_->bodyDone = true;
  x_->drained = 0;
  x_->parser.emplace(x_->req, core_.config.maxHeaderBytes);
  return true;
}

void Conn::Impl::noteStart(Clock::time_point now) {
  if (startKnown_) return;
  start_ = now;
  startKnown_ = true;
}

bool Conn::Impl::endRequest() {
  shrinkBuffers();
  x_->writer.releaseLarge();
  phase_ = Phase::idle;
  idleSince_ = Clock::now();
  return core_.endRequest(entry_);
}

// Parses the buffered bytes as far as the header goes; `status` is the reply to a bad one.
Conn::Impl::Parse Conn::Impl::parseHeader(int& status) {
  std::string_view b = buffered();
  error_code ec = bhttp::error::need_more;
  x_->parser->setSizeHint(b.size());
  if (!b.empty()) consume(x_->parser->put(boost::asio::const_buffer(b.data(), b.size()), ec));
  if (!ec && x_->parser->is_header_done()) return Parse::done;
  if (ec == bhttp::error::need_more) return Parse::more;
  status = statusForParseError(ec, b);
  return Parse::bad;
}

End Conn::Impl::serveParsed() {
  RequestState& x = *x_;
  // The request's one clock read: its start when not known yet, the write deadline, the Date line
  // and the time handlers see as its start.
  const Clock::time_point now = Clock::now();
  noteStart(now);
  x.readDeadline = deadlineAfter(start_, core_.config.readTimeout);
  x.req.received = now;
  x.writer.reset(x.req.method == "HEAD", now, deadlineAfter(now, core_.config.writeTimeout));
  x.bodyDone = x.parser->is_done();
  x.keepAlive = x.parser->keep_alive();
  x.parser->eager(true);  // from now on parse body pieces as far as the caller's buffer allows
  shrinkReadBuffer();     // the header's bytes are parsed: a long one needs its room no more

  TargetParts target;
  if (!splitTarget(x.req.method, x.req.target, target) || !dz::percentDecode(target.rawPath, x.req.path)) {
    return replyMalformed(400);
  }
  x.req.rawQuery.assign(target.rawQuery);

  std::size_t hosts = 0, encodings = 0;
  std::string_view host, encoding, expect;
  for (const auto& [name, value] : x.req.headers.fields()) {
    if (equalsIgnoreCase(name, "Host")) {
      if (hosts++ == 0) host = value;
    } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      if (encodings++ == 0) encoding = value;
    } else if (equalsIgnoreCase(name, "Expect")) {
      expect = value;
    }
  }
  if (hosts > 1) return replyMalformed(400, ": too many Host headers");
  if (hosts == 0 && http11()) return replyMalformed(400, ": missing required Host header");
  x.req.host.assign(target.absolute ? target.authority : host);
  // Only plain chunked framing is understood; anything else would leave the body's end unknown.
  if (encodings > 1 || (encodings == 1 && !equalsIgnoreCase(encoding, "chunked"))) return replyMalformed(501);
  if (!expect.empty() && http11()) {
    if (!equalsIgnoreCase(expect, "100-continue")) return replyMalformed(417);
    x.expectContinue = !x.bodyDone;
  }
  x.req.remoteAddr.assign(remote_);

  if (!callHandler()) return End::close;
  return x.writer.finish();
}

// False when the handler threw.
bool Conn::Impl::callHandler() {
  bool ok = true;
  try {
    const Handler& handler = core_.config.handler;
    if (handler) {
      handler(x_->writer, x_->req);
    } else {
      error(x_->writer, "404 page not found", 404);
    }
  } catch (...) {
    // A handler that throws leaves its reply in an unknown state: drop the connection.
    ok = false;
  }
  endContext();
  return ok;
}

End Conn::Impl::replyMalformed(int status, std::string_view detail) {
  std::string out;
  appendStatusLine(out, status);
  out.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  appendNumber(out, status);
  out.append(" ").append(statusText(status)).append(detail);
  iovec v = iov(out.data(), out.size());
  sendAll(fd_.get(), &v, 1, deadlineAfter(Clock::now(), core_.config.writeTimeout), false, this);
  return End::linger;
}

Result<std::size_t> Conn::Impl::readBody(char* buf, std::size_t n) {
  if (x_->bodyDone || n == 0) return std::size_t{0};
  if (x_->expectContinue && !x_->sentContinue) {
    x_->sentContinue = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    iovec v = iov(kContinue.data(), kContinue.size());
    if (IoResult r = sendAll(fd_.get(), &v, 1, x_->writer.deadline(), false, this); !r) {
      x_->closeAfter = true;
      return r.error("write");
    }
  }
  x_->parser->setOutput(buf, n);
  for (;;) {
    std::string_view b = buffered();
    if (!b.empty()) {
      error_code ec;
      std::size_t used = x_->parser->put(boost::asio::const_buffer(b.data(), b.size()), ec);
      consume(used);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) {
        x_->closeAfter = true;
        return failure("http: malformed request body: " + ec.message());
      }
      x_->bodyDone = x_->parser->is_done();
      if (x_->parser->filled() > 0 || x_->bodyDone) return x_->parser->filled();
      if (used > 0 && !ec) continue;  // a chunk header went by; its data may be buffered already
    }
    if (!makeRoom()) {
      x_->closeAfter = true;
      return failure("http: malformed request body: chunk header too long");
    }
    if (IoResult r = fill(x_->readDeadline); !r) {
      x_->closeAfter = true;
      return r.error("read");
    }
  }
}

// Reads away the unread part of the request body as far as it has come, without waiting: a body a
// client trickles in costs no thread, only its turn on the loop when bytes come.
Conn::Impl::Drain Conn::Impl::drainBody() {
  if (x_->expectContinue && !x_->sentContinue && !x_->bodyDone) return Drain::over;  // the client holds it back
  for (;;) {
    if (x_->bodyDone) return Drain::done;
    if (x_->drained > kDiscardLimit) return Drain::over;
    std::string_view b = buffered();
    if (!b.empty()) {
      x_->parser->dropOutput();
      error_code ec;
      std::size_t used = x_->parser->put(boost::asio::const_buffer(b.data(), b.size()), ec);
      consume(used);
      if (ec && ec != bhttp::error::need_more) return Drain::failed;
      x_->bodyDone = x_->parser->is_done();
      x_->drained += x_->parser->filled();
      if (used > 0) continue;  // body bytes or a chunk header went by; more may be buffered
    }
    if (!makeRoom()) return Drain::failed;  // a chunk header longer than the buffer
    IoResult r = fillNow();
    if (r.status == IoStatus::again) return Drain::wait;
    if (!r) return Drain::failed;
  }
}

bool Conn::Impl::keepThroughBody() {
  switch (drainBody()) {
    case Drain::done: return true;
    case Drain::over:
    case Drain::failed: return false;
    case Drain::wait: break;
  }
  // A declared length too long to read away is known now; a chunked body shows it only as it comes.
  auto left = x_->parser->content_length_remaining();
  return !left || x_->drained + *left <= kDiscardLimit;
}

Context Conn::Impl::context() {
  mayBlock();  // a handler that watches its context expects to take long
  std::lock_guard lock(x_->ctxMu);
  if (!x_->ctx) {
    x_->ctx.emplace(Context::withCancel(core_.base));
    x_->watchToken = core_.watcher.watch(fd_.get(), *x_->ctx);
  }
  return *x_->ctx;
}

void Conn::Impl::endContext() {
  std::lock_guard lock(x_->ctxMu);
  if (!x_->ctx) return;
  core_.watcher.unwatch(x_->watchToken, fd_.get());
  x_->watchToken = 0;
  x_->ctx->cancel();
  x_->ctx.reset();
}

void Conn::Impl::cancelContext() {
  std::lock_guard lock(x_->ctxMu);
  if (x_->ctx) x_->ctx->cancel();
}

}  // namespace dz::http::detail
