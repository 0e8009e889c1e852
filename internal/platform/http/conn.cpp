// The connection's state machine: reading requests, their headers and bodies, keep-alive,
// pipelining, the replies to malformed requests and lingering after them.
#include "internal/platform/http/conn_impl.hpp"

#include "internal/platform/base/ascii.hpp"
#include "internal/platform/base/hex.hpp"
#include "internal/platform/http/header_text.hpp"
#include "internal/platform/http/request_target.hpp"
#include "internal/platform/http/sockaddr.hpp"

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
  begin_ = end_ = 0;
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
  writer_.replySent();  // a reply cut off while its file part was going out
  core_.leave(entry_);  // before the close: the registry may shut the descriptor down until then
  fd_.reset();
  dropBuffer();
  shrinkBuffers();
  // The object waits for reuse in its loop: a reply cut off while its file part was going out must
  // not keep that file open meanwhile (its disk space, an archive an update has replaced).
  writer_.releaseLarge();
}

// Gives back what one large request made the read buffer and the request grow to; pipelined bytes
// that are already buffered stay.
void Conn::Impl::shrinkBuffers() {
  req_.headers.clear();
  for (std::string* s : {&req_.method, &req_.target, &req_.path, &req_.rawQuery, &req_.host}) clearShrinking(*s);
  shrinkReadBuffer();
}

// After a long header has been parsed: a buffer grown for it goes back to the usual size.
void Conn::Impl::shrinkReadBuffer() {
  if (scratch_ || bufSize_ <= kReadChunk || end_ - begin_ > kReadChunk) return;
  std::vector<char> small(kReadChunk);
  std::memcpy(small.data(), buf_ + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  own_.swap(small);
  buf_ = own_.data();
  bufSize_ = own_.size();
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
  if (buf_ != nullptr) return;
  buf_ = scratchSpace();
  bufSize_ = kReadChunk;
  scratch_ = true;
  begin_ = end_ = 0;
}

// At the end of a step: bytes still unparsed move from the scratch space into the connection's own
// buffer; a connection with none left lets go of its buffer, and one that ends of any it has.
void Conn::Impl::keepBuffered(Step s) {
  if (s == Step::close || s == Step::linger || begin_ == end_) {
    dropBuffer();
    return;
  }
  if (!scratch_) return;
  const std::size_t n = end_ - begin_;
  std::vector<char> mine(std::max<std::size_t>(n, 1024));
  std::memcpy(mine.data(), buf_ + begin_, n);
  own_.swap(mine);
  buf_ = own_.data();
  bufSize_ = own_.size();
  scratch_ = false;
  begin_ = 0;
  end_ = n;
}

void Conn::Impl::dropBuffer() {
  std::vector<char>().swap(own_);
  buf_ = nullptr;
  bufSize_ = 0;
  scratch_ = false;
  begin_ = end_ = 0;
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
    case Phase::sending: return writer_.deadline();
    case Phase::drain: return readDeadline_;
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
  if (end_ < bufSize_) return true;
  if (begin_ > 0) {
    std::memmove(buf_, buf_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    return true;
  }
  if (bufSize_ >= cap_) return false;
  const std::size_t size = std::min(cap_, std::max(bufSize_ * 2, kReadChunk));
  if (scratch_) {
    std::vector<char> mine(size);
    std::memcpy(mine.data(), buf_, end_);
    own_.swap(mine);
    scratch_ = false;
  } else {
    own_.resize(size);
  }
  buf_ = own_.data();
  bufSize_ = own_.size();
  return true;
}

IoResult Conn::Impl::fill(Clock::time_point deadline) {
  attachBuffer();
  IoResult r = recvSome(fd_.get(), buf_ + end_, bufSize_ - end_, deadline, this);
  if (r) end_ += r.bytes;
  return r;
}

IoResult Conn::Impl::fillNow() {
  attachBuffer();
  IoResult r = recvNow(fd_.get(), buf_ + end_, bufSize_ - end_);
  if (r) end_ += r.bytes;
  return r;
}

// Serves what the buffer and the socket hold; a read that would wait returns instead.
Step Conn::Impl::advance() {
  for (;;) {
    if (phase_ != Phase::header) {
      skipBlankLines();
      if (begin_ == end_) {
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
  switch (writer_.sendTail()) {
    case Writer::Tail::again: return Step::wait;
    case Writer::Tail::more: return Step::more;
    case Writer::Tail::failed:
      writer_.replySent();
      return Step::close;
    case Writer::Tail::done:
      writer_.replySent();
      break;
  }
  phase_ = Phase::header;
  return afterReply(writer_.conclude());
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
  req_.headers.clear();
  req_.method.clear();
  req_.target.clear();
  req_.rawQuery.clear();
  req_.host.clear();
  req_.connection = this;
  closeAfter_ = false;
  expectContinue_ = sentContinue_ = false;
  bodyDone_ = true;
  drained_ = 0;
  parser_.emplace(req_, core_.config.maxHeaderBytes);
  return true;
}

void Conn::Impl::noteStart(Clock::time_point now) {
  if (startKnown_) return;
  start_ = now;
  startKnown_ = true;
}

bool Conn::Impl::endRequest() {
  shrinkBuffers();
  writer_.releaseLarge();
  phase_ = Phase::idle;
  idleSince_ = Clock::now();
  return core_.endRequest(entry_);
}

// Parses the buffered bytes as far as the header goes; `status` is the reply to a bad one.
Conn::Impl::Parse Conn::Impl::parseHeader(int& status) {
  std::string_view b = buffered();
  error_code ec = bhttp::error::need_more;
  parser_->setSizeHint(b.size());
  if (!b.empty()) consume(parser_->put(boost::asio::const_buffer(b.data(), b.size()), ec));
  if (!ec && parser_->is_header_done()) return Parse::done;
  if (ec == bhttp::error::need_more) return Parse::more;
  status = statusForParseError(ec, b);
  return Parse::bad;
}

End Conn::Impl::serveParsed() {
  // The request's one clock read: its start when not known yet, the write deadline, the Date line
  // and the time handlers see as its start.
  const Clock::time_point now = Clock::now();
  noteStart(now);
  readDeadline_ = deadlineAfter(start_, core_.config.readTimeout);
  req_.received = now;
  writer_.reset(req_.method == "HEAD", now, deadlineAfter(now, core_.config.writeTimeout));
  bodyDone_ = parser_->is_done();
  keepAlive_ = parser_->keep_alive();
  parser_->eager(true);  // from now on parse body pieces as far as the caller's buffer allows
  shrinkReadBuffer();     // the header's bytes are parsed: a long one needs its room no more

  TargetParts target;
  if (!splitTarget(req_.method, req_.target, target) || !dz::percentDecode(target.rawPath, req_.path)) {
    return replyMalformed(400);
  }
  req_.rawQuery.assign(target.rawQuery);

  std::size_t hosts = 0, encodings = 0;
  std::string_view host, encoding, expect;
  for (const auto& [name, value] : req_.headers.fields()) {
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
  req_.host.assign(target.absolute ? target.authority : host);
  // Only plain chunked framing is understood; anything else would leave the body's end unknown.
  if (encodings > 1 || (encodings == 1 && !equalsIgnoreCase(encoding, "chunked"))) return replyMalformed(501);
  if (!expect.empty() && http11()) {
    if (!equalsIgnoreCase(expect, "100-continue")) return replyMalformed(417);
    expectContinue_ = !bodyDone_;
  }
  req_.remoteAddr.assign(remote_);

  if (!callHandler()) return End::close;
  return writer_.finish();
}

// False when the handler threw.
bool Conn::Impl::callHandler() {
  bool ok = true;
  try {
    const Handler& handler = core_.config.handler;
    if (handler) {
      handler(writer_, req_);
    } else {
      error(writer_, "404 page not found", 404);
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
  if (bodyDone_ || n == 0) return std::size_t{0};
  if (expectContinue_ && !sentContinue_) {
    sentContinue_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    iovec v = iov(kContinue.data(), kContinue.size());
    if (IoResult r = sendAll(fd_.get(), &v, 1, writer_.deadline(), false, this); !r) {
      closeAfter_ = true;
      return r.error("write");
    }
  }
  parser_->setOutput(buf, n);
  for (;;) {
    std::string_view b = buffered();
    if (!b.empty()) {
      error_code ec;
      std::size_t used = parser_->put(boost::asio::const_buffer(b.data(), b.size()), ec);
      consume(used);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) {
        closeAfter_ = true;
        return failure("http: malformed request body: " + ec.message());
      }
      bodyDone_ = parser_->is_done();
      if (parser_->filled() > 0 || bodyDone_) return parser_->filled();
      if (used > 0 && !ec) continue;  // a chunk header went by; its data may be buffered already
    }
    if (!makeRoom()) {
      closeAfter_ = true;
      return failure("http: malformed request body: chunk header too long");
    }
    if (IoResult r = fill(readDeadline_); !r) {
      closeAfter_ = true;
      return r.error("read");
    }
  }
}

// Reads away the unread part of the request body as far as it has come, without waiting: a body a
// client trickles in costs no thread, only its turn on the loop when bytes come.
Conn::Impl::Drain Conn::Impl::drainBody() {
  if (expectContinue_ && !sentContinue_ && !bodyDone_) return Drain::over;  // the client holds it back
  for (;;) {
    if (bodyDone_) return Drain::done;
    if (drained_ > kDiscardLimit) return Drain::over;
    std::string_view b = buffered();
    if (!b.empty()) {
      parser_->dropOutput();
      error_code ec;
      std::size_t used = parser_->put(boost::asio::const_buffer(b.data(), b.size()), ec);
      consume(used);
      if (ec && ec != bhttp::error::need_more) return Drain::failed;
      bodyDone_ = parser_->is_done();
      drained_ += parser_->filled();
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
  auto left = parser_->content_length_remaining();
  return !left || drained_ + *left <= kDiscardLimit;
}

Context Conn::Impl::context() {
  mayBlock();  // a handler that watches its context expects to take long
  std::lock_guard lock(ctxMu_);
  if (!ctx_) {
    ctx_.emplace(Context::withCancel(core_.base));
    watchToken_ = core_.watcher.watch(fd_.get(), *ctx_);
  }
  return *ctx_;
}

void Conn::Impl::endContext() {
  std::lock_guard lock(ctxMu_);
  if (!ctx_) return;
  core_.watcher.unwatch(watchToken_, fd_.get());
  watchToken_ = 0;
  ctx_->cancel();
  ctx_.reset();
}

void Conn::Impl::cancelContext() {
  std::lock_guard lock(ctxMu_);
  if (ctx_) ctx_->cancel();
}

}  // namespace dz::http::detail
