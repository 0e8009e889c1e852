// The response writer: the head and its framing (length, chunked, until close), body bytes held
// back to learn a short reply's length, files sent without copying, informational replies.
#include "internal/platform/http/conn_impl.hpp"

#include "internal/platform/base/ascii.hpp"
#include "internal/platform/base/io.hpp"
#include "internal/platform/http/header_text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dz::http::detail {

namespace {

// The Date field for this second, formatted at most once a second per thread. The request's
// monotonic clock read (`now`) tells whether the second has changed: the wall clock is read only
// when it has, and the line is kept until the monotonic time of the next second's start.
std::string_view dateLine(Clock::time_point now) {
  static constexpr std::string_view kName = "Date: ";
  thread_local Clock::time_point until{};
  thread_local char line[kName.size() + kHttpDateSize + 2];
  if (now >= until || until == Clock::time_point{}) {
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    std::memcpy(line, kName.data(), kName.size());
    formatHttpDate(wall.tv_sec, line + kName.size());
    std::memcpy(line + kName.size() + kHttpDateSize, "\r\n", 2);
    until = now + std::chrono::nanoseconds(1'000'000'000 - wall.tv_nsec);
  }
  return std::string_view(line, sizeof line);
}

// Bytes of a reply's file part sent in one turn of its loop. A reader as fast as the server (a
// client on the same machine) drains the socket as quickly as sendfile fills it, so without a bound
// one large file would hold the loop until the watchdog gave it to another thread, and every other
// connection of that loop would wait meanwhile.
constexpr std::uint64_t kSendTurn = std::uint64_t{1} << 20;

// The largest file part read into memory and sent with the head when it ends a reply (see writeFile).
constexpr std::size_t kInlineFile = 16 * 1024;

// sendfile(2) as far as the socket takes bytes without waiting, `limit` bytes at most. `err` is 0
// when every byte went, the socket is full (`full`) or the limit is reached, -1 when the file ended
// early, else sendfile's errno.
struct SentNow {
  std::uint64_t bytes = 0;
  int err = 0;
  bool full = false;
};

SentNow sendFileNow(int sock, int fd, std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
  SentNow s;
  length = std::min(length, limit);
  while (s.bytes < length) {
    auto off = static_cast<off_t>(offset + s.bytes);
    ssize_t r = ::sendfile(sock, fd, &off, static_cast<std::size_t>(std::min<std::uint64_t>(length - s.bytes, 1u << 30)));
    if (r > 0) {
      s.bytes += static_cast<std::uint64_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      s.full = true;
      break;
    }
    s.err = r == 0 ? -1 : errno;
    break;
  }
  return s;
}

bool noSendfile(int err) { return err == EINVAL || err == ENOSYS; }

Error sendfileError(int err) { return err < 0 ? failure("unexpected EOF") : sysError("sendfile", err); }

}  // namespace

void ReplyWriter::reset(bool isHead, Clock::time_point now, Clock::time_point deadline) {
  tail_.reset();
  headers_.clear();
  head_.clear();
  pending_.clear();
  failed_.reset();
  declared_.reset();
  written_ = sent_ = 0;
  deadline_ = deadline;
  now_ = now;
  framing_ = Framing::length;
  status_ = 200;
  isHead_ = isHead;
  wroteHeader_ = headSent_ = crlfOwed_ = handlerClose_ = hasDate_ = tailWaited_ = false;
  bodyAllowed_ = true;
}

void ReplyWriter::writeHeader(int status) {
  if (wroteHeader_) return;
  if (status < 100 || status > 999) status = 500;
  if (status < 200 && status != 101) {
    sendInformational(status);
    return;
  }
  wroteHeader_ = true;
  status_ = status;
  bodyAllowed_ = status >= 200 && status != 204 && status != 304;
  // The head is taken now: header changes after writeHeader do not reach the client.
  head_.clear();
  appendStatusLine(head_, status);
  appendFields();
}

void ReplyWriter::sendInformational(int status) {
  if (failed_) return;
  std::string& out = head_;
  out.clear();
  appendStatusLine(out, status);
  for (const auto& [name, value] : headers_.fields()) {
    appendClean(out, name);
    out.append(": ");
    appendClean(out, value);
    out.append("\r\n");
  }
  out.append("\r\n");
  iovec v = iov(out.data(), out.size());
  if (IoResult r = sendAll(c_->socket(), &v, 1, deadline_, false, c_->socketWaits()); !r) fail(r.error("write"));
  out.clear();
}

void ReplyWriter::appendFields() {
  bool lengthAllowed = status_ != 204 && status_ >= 200;
  for (const auto& [name, value] : headers_.fields()) {
    if (equalsIgnoreCase(name, "Content-Length")) {
      if (!lengthAllowed || declared_) continue;
      declared_ = parseLength(value);
      if (!declared_) continue;  // not a length: ignored
    } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      continue;  // the framing is the server's
    } else if (equalsIgnoreCase(name, "Connection")) {
      handlerClose_ = handlerClose_ || hasToken(value, "close");
      continue;  // written once the connection's fate is known
    } else if (equalsIgnoreCase(name, "Date")) {
      hasDate_ = true;
    }
    appendClean(head_, name);
    head_.append(": ");
    appendClean(head_, value);
    head_.append("\r\n");
  }
}

void ReplyWriter::decideFraming(bool final) {
  bool keep = c_->mayKeepAlive() && !handlerClose_;
  std::optional<std::uint64_t> length;
  if (!bodyAllowed_) {
    framing_ = Framing::none;
  } else if (isHead_) {
    framing_ = Framing::none;
    if (!declared_ && final) length = written_;  // what a GET would have been told
  } else if (declared_) {
    framing_ = Framing::length;
  } else if (final) {
    framing_ = Framing::length;
    length = pending_.size();
  } else if (c_->http11()) {
    framing_ = Framing::chunked;
  } else {
    framing_ = Framing::untilClose;
    keep = false;
  }
  if (!keep) c_->closeAfterReply();
  if (length) {
    head_.append("Content-Length: ");
    appendNumber(head_, *length);
    head_.append("\r\n");
  }
  if (framing_ == Framing::chunked) head_.append("Transfer-Encoding: chunked\r\n");
  if (!keep) {
    head_.append("Connection: close\r\n");
  } else if (!c_->http11()) {
    head_.append("Connection: keep-alive\r\n");
  }
  if (!hasDate_) head_.append(dateLine(now_));
  head_.append("\r\n");
}

Error ReplyWriter::fail(Error e) {
  failed_ = e;
  c_->abandonReply();
  return e;
}

// Sends the head when it has not gone out yet, then the buffered body bytes and `data` (as one chunk
// when chunked, announcing `fileBytes` more that the caller sends next), then the last chunk.
Result<void> ReplyWriter::emit(std::string_view data, std::uint64_t fileBytes, bool last) {
  std::array<iovec, 7> v;
  int n = 0;
  auto add = [&](const void* p, std::size_t len) {
    if (len > 0) v[static_cast<std::size_t>(n++)] = iov(p, len);
  };
  if (!headSent_) add(head_.data(), head_.size());
  std::uint64_t body = pending_.size() + data.size() + fileBytes;
  char chunkHead[24];
  bool chunked = framing_ == Framing::chunked;
  if (chunked) {
    if (crlfOwed_) add("\r\n", 2);
    crlfOwed_ = false;
    if (body > 0) {
      auto r = std::to_chars(chunkHead, chunkHead + sizeof chunkHead - 2, body, 16);
      r.ptr[0] = '\r';
      r.ptr[1] = '\n';
      add(chunkHead, static_cast<std::size_t>(r.ptr + 2 - chunkHead));
    }
  }
  add(pending_.data(), pending_.size());
  add(data.data(), data.size());
  if (chunked && body > 0) {
    if (fileBytes == 0) {
      add("\r\n", 2);
    } else {
      crlfOwed_ = true;
    }
  }
  if (chunked && last) add("0\r\n\r\n", 5);
  if (n == 0) return {};  // nothing to send (the end of a reply whose bytes are all out)
  // The head of a file part waits for the file's bytes; the last bytes of a reply that closes its
  // connection wait for the close (or the half-close of lingering) that follows at once, so that
  // the FIN goes out in their packet instead of one of its own.
  const bool more = fileBytes > 0 || (last && c_->closing());
  IoResult r = sendAll(c_->socket(), v.data(), n, deadline_, more, c_->socketWaits());
  headSent_ = true;
  if (!r) {
    pending_.clear();
    return fail(r.error("write"));
  }
  sent_ += pending_.size() + data.size();
  pending_.clear();
  return {};
}

// Checks that `n` more body bytes may be written, then counts them.
Result<void> ReplyWriter::admit(std::uint64_t n) {
  if (failed_) return *failed_;
  if (!wroteHeader_) writeHeader(200);
  if (failed_) return *failed_;
  if (!bodyAllowed_) return failure("http: request method or response status code does not allow body");
  if (declared_ && written_ + n > *declared_) return failure("http: wrote more than the declared Content-Length");
  written_ += n;
  return {};
}

Result<void> ReplyWriter::write(std::string_view data) {
  if (auto a = admit(data.size()); !a) return a;
  if (isHead_ || data.empty()) return {};
  if (pending_.size() + data.size() <= kBodyBuffer) {
    pending_.append(data);
    return {};
  }
  if (!headSent_) decideFraming(false);
  return emit(data, 0, false);
}

Result<void> ReplyWriter::writeFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (auto a = admit(length); !a) return a;
  if (isHead_ || length == 0) return {};
  if (pending_.size() + length <= kBodyBuffer) {
    // Small enough to go out with the head in one write.
    std::size_t old = pending_.size();
    pending_.resize(old + static_cast<std::size_t>(length));
    auto got = preadFull(fd, pending_.data() + old, static_cast<std::size_t>(length), offset);
    if (got && *got == length) return {};
    pending_.resize(old);
    written_ -= length;
    return got ? failure("unexpected EOF") : got.error();
  }
  if (!headSent_ && declared_ && written_ == *declared_ && pending_.size() + length <= kInlineFile) {
    // A small file that ends the reply: read here and sent with the head in one call, which costs
    // less than a send of the head and a sendfile of the body.
    char buf[kInlineFile];
    auto got = preadFull(fd, buf, static_cast<std::size_t>(length), offset);
    if (!got || *got != length) {
      written_ -= length;
      return got ? failure("unexpected EOF") : got.error();
    }
    decideFraming(false);
    return emit(std::string_view(buf, static_cast<std::size_t>(length)), 0, true);
  }
  if (!headSent_) decideFraming(false);
  if (auto e = emit({}, length, false); !e) return e;
  if (framing_ == Framing::length && declared_ && written_ == *declared_) {
    // The last bytes of the reply: what the socket takes now (a turn's worth at most) goes at once,
    // the rest once the handler has returned (see sendTail), so that the loop serves others while
    // the socket drains.
    SentNow now = sendFileNow(c_->socket(), fd, offset, length, kSendTurn);
    offset += now.bytes;
    length -= now.bytes;
    sent_ += now.bytes;
    if (length == 0) return {};
    if (now.err == 0) {
      if (int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); copy >= 0) {
        tail_.emplace(FileTail{UniqueFd(copy), offset, length, {}, nullptr, 0});
        return {};
      }
    } else if (!noSendfile(now.err)) {
      return fail(sendfileError(now.err));
    }
  }
  if (IoResult r = sendFile(c_->socket(), fd, offset, length, deadline_, c_->socketWaits()); !r) {
    sent_ += r.bytes;
    return fail(r.error("sendfile"));
  }
  sent_ += length;
  return {};
}

// Parts that end a reply of a declared length go out after the handler has returned, as the socket
// takes them (sendTail); any others, and a writer that cannot keep the file, go piece by piece.
Result<void> ReplyWriter::writeParts(int fd, std::unique_ptr<BodyParts> parts) {
  if (failed_) return *failed_;
  if (!wroteHeader_) writeHeader(200);
  const bool onLoop = !isHead_ && bodyAllowed_ && declared_ && written_ <= *declared_ && !tail_ &&
                      (!headSent_ || framing_ == Framing::length);
  int copy = onLoop ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (copy < 0) return ResponseWriter::writeParts(fd, std::move(parts));
  tail_.emplace(FileTail{UniqueFd(copy), 0, 0, {}, std::move(parts), *declared_ - written_});
  written_ = *declared_;  // the parts are the rest of the body: nothing may follow them
  if (!nextPart(*tail_)) return *failed_;
  // The head and the first part's text go out at once, the rest as the socket takes it.
  const std::string_view text = std::exchange(tail_->text, {});
  if (!headSent_) decideFraming(false);
  if (auto e = emit(text, tail_->length + tail_->left, false); !e) return e;
  if (sendTail() == Tail::failed) return *failed_;
  return {};
}

// The next piece of the tail's parts, once its region is out; false (the reply failed) when the
// parts say more than the declared length allows. Past the last, the tail has no parts left.
bool ReplyWriter::nextPart(FileTail& t) {
  BodyParts::Piece p;
  if (!t.parts->next(p)) {
    t.parts.reset();
    return true;
  }
  const std::uint64_t n = p.text.size() + p.length;
  if (n > t.left) {
    fail(failure("http: wrote more than the declared Content-Length"));
    return false;
  }
  t.left -= n;
  t.text = p.text;
  t.offset = p.offset;
  t.length = p.length;
  return true;
}

// Sends the text of the current part without waiting; `turn`: the bytes this turn may still send.
ReplyWriter::Tail ReplyWriter::sendText(FileTail& t, std::uint64_t& turn) {
  while (!t.text.empty()) {
    // Its region follows at once.
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (t.length > 0 ? MSG_MORE : 0);
    ssize_t n = ::send(c_->socket(), t.text.data(), t.text.size(), flags);
    if (n >= 0) {
      const auto sent = static_cast<std::uint64_t>(n);
      t.text.remove_prefix(static_cast<std::size_t>(n));
      sent_ += sent;
      turn -= std::min(turn, sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      tailWaited_ = true;
      return Tail::again;
    }
    fail(IoResult{IoStatus::error, 0, errno}.error("write"));
    return Tail::failed;
  }
  return Tail::done;
}

ReplyWriter::Tail ReplyWriter::sendTail() {
  if (!tail_ || failed_) return failed_ ? Tail::failed : Tail::done;
  FileTail& t = *tail_;
  // The first part goes out right after the head, whose send checked the deadline; a part after a
  // wait for the socket checks it again.
  if (tailWaited_ && deadline_ != kNoDeadline && Clock::now() >= deadline_) {
    fail(IoResult{IoStatus::timeout, 0, 0}.error("sendfile"));
    return Tail::failed;
  }
  std::uint64_t turn = kSendTurn;
  for (;;) {
    if (turn == 0) return Tail::more;
    if (Tail s = sendText(t, turn); s != Tail::done) return s;
    if (t.length > 0) {
      SentNow now = sendFileNow(c_->socket(), t.fd.get(), t.offset, t.length, turn);
      t.offset += now.bytes;
      t.length -= now.bytes;
      sent_ += now.bytes;
      turn -= std::min(turn, now.bytes);
      if (t.length > 0 && now.err == 0) {
        if (!now.full) return Tail::more;
        tailWaited_ = true;
        return Tail::again;
      }
      if (t.length > 0 && noSendfile(now.err)) {
        // A file kind without sendfile: the copying path, which may wait for the socket.
        IoResult sent = sendFile(c_->socket(), t.fd.get(), t.offset, t.length, deadline_, c_->socketWaits());
        sent_ += sent.bytes;
        if (!sent) {
          fail(sent.error("sendfile"));
          return Tail::failed;
        }
        t.length = 0;
      } else if (t.length > 0) {
        fail(sendfileError(now.err));  // the file is shorter than said, or the peer has gone
        return Tail::failed;
      }
    }
    if (!t.parts) break;
    if (!nextPart(t)) return Tail::failed;
  }
  if (t.left > 0) {
    fail(failure("http: body parts shorter than the declared Content-Length"));
    return Tail::failed;
  }
  tail_.reset();
  return Tail::done;
}

Result<void> ReplyWriter::flush() {
  c_->announceLong();  // a reply sent in parts is a streaming one
  if (failed_) return *failed_;
  if (!wroteHeader_) writeHeader(200);
  if (!headSent_) decideFraming(false);
  if (auto e = emit({}, 0, false); !e) return e;
  // The kernel takes bytes for a peer that has already left; ask it whether the peer is there.
  if (peerGone(c_->socket())) return fail(failure("http: client disconnected"));
  return {};
}

End ReplyWriter::finish() {
  if (failed_) return End::close;
  if (!wroteHeader_) writeHeader(200);
  if (!headSent_) {
    // Read away what has come of an unread body before the head, so that the head can say whether
    // we close.
    if (!c_->keepThroughBody()) c_->closeAfterReply();
    decideFraming(true);
    if (!emit({}, 0, true)) return End::close;
  } else {
    if (tail_) return End::sending;
    return conclude();
  }
  return ended();
}

End ReplyWriter::conclude() {
  if (failed_) return End::close;
  if (!emit({}, 0, true)) return End::close;
  if (!c_->readAwayBody()) c_->closeAfterReply();
  return ended();
}

End ReplyWriter::ended() {
  if (bodyAllowed_ && !isHead_ && declared_ && written_ < *declared_) return End::close;  // short body
  if (c_->closing()) return c_->unreadInput() ? End::linger : End::close;
  return c_->bodyDone() ? End::keep : End::draining;
}

}  // namespace dz::http::detail
