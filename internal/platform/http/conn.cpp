#include "internal/platform/http/conn.hpp"

#include "internal/platform/http/request_target.hpp"

#include "internal/platform/base/ascii.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <unistd.h>
#include <vector>

namespace dz::http::detail {

namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;

constexpr std::size_t kBodyBuffer = 4096;          // reply bytes held back to learn the reply's length
constexpr std::size_t kDiscardLimit = 256 * 1024;  // unread request body read away after a reply
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kKeptString = 4096;  // larger request strings are given back after a request
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr std::size_t kLingerLimit = 1024 * 1024;  // bytes read away at most while lingering

enum class End { keep, close, linger };

// Beast's parser, filling our Request directly (no intermediate field container) and copying body
// bytes into the caller's buffer.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& r, std::size_t headerLimit) : req_(r) {
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(headerLimit, UINT32_MAX)));
    body_limit(boost::none);  // handlers set their own limits through readBody
    eager(false);             // stop after the header; the body is read on demand
  }

  // Bytes buffered when the next put begins: a header found complete is at most that long.
  void setSizeHint(std::size_t n) { hint_ = n; }
  void setOutput(char* p, std::size_t n) {
    out_ = p;
    space_ = n;
    filled_ = 0;
  }
  std::size_t filled() const { return filled_; }

 private:
  void on_request_impl(bhttp::verb, boost::core::string_view method, boost::core::string_view target, int version,
                       error_code&) override {
    // The whole header is in the buffer by now (the parser finds its end before the first field):
    // room for all of its fields at once, rather than growing by doubling.
    req_.headers.reserve(hint_);
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.versionMajor = version / 10;
    req_.versionMinor = version % 10;
  }
  void on_response_impl(int, boost::core::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, boost::core::string_view name, boost::core::string_view value,
                     error_code&) override {
    // Trailer fields of a chunked body arrive while the handler may hold views into the headers.
    if (headerDone_) return;
    req_.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::core::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::core::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::core::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(boost::core::string_view body, error_code& ec) {
    std::size_t n = std::min(space_ - filled_, body.size());
    if (n > 0) std::memcpy(out_ + filled_, body.data(), n);
    filled_ += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  Request& req_;
  std::size_t hint_ = 0;
  bool headerDone_ = false;
  char* out_ = nullptr;
  std::size_t space_ = 0;
  std::size_t filled_ = 0;
};

// 431 for an oversized header, 505 for a well-formed but unsupported version, otherwise 400.
int statusForParseError(const error_code& ec, std::string_view input) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec != bhttp::error::bad_version) return 400;
  std::string_view line = input.substr(0, input.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view v = line.substr(line.rfind(' ') + 1);
  bool wellFormed = v.size() == 8 && v.substr(0, 5) == "HTTP/" && isDigit(v[5]) && v[6] == '.' && isDigit(v[7]);
  return wellFormed && v != "HTTP/1.0" && v != "HTTP/1.1" ? 505 : 400;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (equalsIgnoreCase(trimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::uint64_t> parseLength(std::string_view s) {
  s = trimBlanks(s);
  std::uint64_t v = 0;
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return isDigit(c); })) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

template <class T>
void appendNumber(std::string& out, T v, int base = 10) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, r.ptr);
}

// Appends a header name or value with CR and LF turned into blanks, so that no handler value can
// start a header field of its own.
void appendClean(std::string& out, std::string_view s) {
  std::size_t from = out.size();
  out.append(s);
  if (s.find_first_of("\r\n") == std::string_view::npos) return;
  for (std::size_t i = from; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

void appendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  appendNumber(out, status);
  out.push_back(' ');
  out.append(statusText(status));
  out.append("\r\n");
}

iovec iov(const void* p, std::size_t n) { return iovec{const_cast<void*>(p), n}; }

Step toStep(End how) { return how == End::linger ? Step::linger : Step::close; }

// Clears `s`, giving its storage back when it is large: one request with a long header must not
// make every later one on the connection (or on a recycled connection object) hold that much.
void clearShrinking(std::string& s) {
  if (s.capacity() > kKeptString) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

// The Date field for this second, formatted at most once a second per thread.
std::string_view dateLine() {
  static constexpr std::string_view kName = "Date: ";
  thread_local std::time_t second = -1;
  thread_local char line[kName.size() + kHttpDateSize + 2];
  std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    std::memcpy(line, kName.data(), kName.size());
    formatHttpDate(now, line + kName.size());
    std::memcpy(line + kName.size() + kHttpDateSize, "\r\n", 2);
  }
  return std::string_view(line, sizeof line);
}

}  // namespace

std::string formatSockaddr(const sockaddr_storage& sa) {
  char ip[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  std::string out;
  if (sa.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(sa);
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    out.append(ip).push_back(':');
    appendNumber(out, ntohs(a.sin_port));
    return out;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], ip, sizeof ip);
      out.append(ip);
    } else {
      ::inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
      out.append("[").append(ip);
      char zone[IF_NAMESIZE] = {};
      if (a.sin6_scope_id != 0 && ::if_indextoname(a.sin6_scope_id, zone) != nullptr) out.append("%").append(zone);
      out.append("]");
    }
    out.push_back(':');
    appendNumber(out, ntohs(a.sin6_port));
    return out;
  }
  return "unknown";
}

class Conn::Impl final : public Connection, public WaitHook {
 public:
  explicit Impl(ServerCore& core) : core_(core), writer_(*this) {
    buf_.resize(kReadChunk);
    cap_ = core.config.maxHeaderBytes + kReadChunk;
  }

  bool open(int fd, const sockaddr_storage& peer, Clock::time_point acceptedAt);
  void close();
  Step step();
  bool hasBuffered() const { return begin_ != end_; }
  bool betweenRequests() const { return phase_ == Phase::idle; }
  bool lingering() const { return phase_ == Phase::linger; }
  Step linger();
  Clock::time_point deadline() const;
  void setHost(ConnHost* host) { host_ = host; }
  int fd() const { return fd_; }

  Result<std::size_t> readBody(char* buf, std::size_t n) override;
  Context context() override;
  void closeAfterReply() override { closeAfter_ = true; }
  bool beforeWait() override { return mayBlock(); }

 private:
  // The response writer of the current request; its state lives as long as the thread.
  class Writer final : public ResponseWriter {
   public:
    explicit Writer(Impl& c) : c_(c) {}

    void reset(bool isHead, Clock::time_point deadline);
    // Sends what is left of the reply once the handler has returned.
    End finish();

    Headers& header() override { return headers_; }
    void writeHeader(int status) override;
    Result<void> write(std::string_view data) override;
    Result<void> writeFile(int fd, std::uint64_t offset, std::uint64_t length) override;
    Result<void> flush() override;
    Result<void> clearWriteDeadline() override {
      c_.mayBlock();  // a reply without a time limit is a long one
      deadline_ = kNoDeadline;
      return {};
    }
    Clock::time_point deadline() const { return deadline_; }
    void releaseLarge() {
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

    Impl& c_;
    Headers headers_;
    std::string head_;     // status line and fields, completed when the framing is known
    std::string pending_;  // body bytes not yet sent
    std::optional<Error> failed_;
    std::optional<std::uint64_t> declared_;  // the handler's Content-Length
    std::uint64_t written_ = 0;
    Clock::time_point deadline_ = kNoDeadline;
    Framing framing_ = Framing::length;
    int status_ = 200;
    bool isHead_ = false;
    bool wroteHeader_ = false;
    bool headSent_ = false;
    bool bodyAllowed_ = true;
    bool crlfOwed_ = false;  // a chunk sent by sendfile still needs its closing CRLF
    bool handlerClose_ = false;
    bool hasDate_ = false;
  };

  enum class Phase { fresh, idle, header, linger };
  enum class Parse { done, more, bad };

  Step advance();
  bool beginRequest();
  bool endRequest();
  Parse parseHeader(int& status);
  End serveParsed();
  End replyMalformed(int status, std::string_view detail = {});
  bool callHandler();

  bool discardBody();
  bool unreadInput() const { return !bodyDone_ || begin_ != end_; }
  bool http11() const { return req_.versionMinor >= 1; }
  void endContext();
  void cancelContext();
  bool mayBlock() {
    return host_ == nullptr || host_->mayBlock();
  }

  Clock::time_point headerDeadline(Clock::time_point start) const {
    return std::min(deadlineAfter(start, core_.config.readHeaderTimeout), deadlineAfter(start, core_.config.readTimeout));
  }

  // The read buffer: bytes [begin_, end_) are received and not yet parsed.
  std::string_view buffered() const { return std::string_view(buf_.data() + begin_, end_ - begin_); }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  bool makeRoom();
  void shrinkBuffers();
  void shrinkReadBuffer();
  IoResult fill(Clock::time_point deadline);
  IoResult fillNow();
  void skipBlankLines();

  ServerCore& core_;
  ConnHost* host_ = nullptr;
  int fd_ = -1;
  Phase phase_ = Phase::fresh;
  Clock::time_point acceptedAt_, start_, idleSince_, lingerUntil_;
  std::size_t lingered_ = 0;  // bytes read away while lingering
  ConnEntry entry_;
  std::string remote_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0, cap_ = 0;

  Request req_;
  std::optional<RequestParser> parser_;
  Writer writer_;
  Clock::time_point readDeadline_ = kNoDeadline;
  bool keepAlive_ = false;
  bool closeAfter_ = false;
  bool bodyDone_ = true;
  bool expectContinue_ = false;
  bool sentContinue_ = false;

  std::mutex ctxMu_;  // handlers may ask for the context from threads of their own
  std::optional<Context> ctx_;
  std::uint64_t watchToken_ = 0;
};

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
Step Conn::linger() { return impl_->linger(); }
Clock::time_point Conn::deadline() const { return impl_->deadline(); }
void Conn::setHost(ConnHost* host) { impl_->setHost(host); }
int Conn::fd() const { return impl_->fd(); }

// The socket inherits TCP_NODELAY from the listening socket (see Server::serve).
bool Conn::Impl::open(int fd, const sockaddr_storage& peer, Clock::time_point acceptedAt) {
  fd_ = fd;
  entry_.fd = fd;
  begin_ = end_ = 0;
  phase_ = Phase::fresh;
  acceptedAt_ = acceptedAt;
  lingered_ = 0;
  remote_ = formatSockaddr(peer);
  if (!core_.enter(entry_)) {
    ::close(fd);
    fd_ = -1;
    return false;
  }
  return true;
}

void Conn::Impl::close() {
  if (fd_ < 0) return;
  core_.leave(entry_);
  ::close(fd_);
  fd_ = -1;
  begin_ = end_ = 0;
  shrinkBuffers();
}

// Gives back what one large request made the read buffer and the request grow to; pipelined bytes
// that are already buffered stay.
void Conn::Impl::shrinkBuffers() {
  req_.headers.clear();
  for (std::string* s : {&req_.method, &req_.target, &req_.path, &req_.rawQuery, &req_.host}) clearShrinking(*s);
  shrinkReadBuffer();
}

void Conn::Impl::shrinkReadBuffer() {
  if (buf_.size() <= kReadChunk || end_ - begin_ > kReadChunk) return;
  std::vector<char> small(kReadChunk);
  std::memcpy(small.data(), buf_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  buf_.swap(small);
}

Step Conn::Impl::step() {
  if (phase_ == Phase::linger) return linger();
  try {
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
    ::shutdown(fd_, SHUT_WR);
  }
  std::array<char, 16 * 1024> scratch;
  while (!core_.closed() && lingered_ < kLingerLimit) {
    IoResult r = recvNow(fd_, scratch.data(), scratch.size());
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
  if (end_ < buf_.size()) return true;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    return true;
  }
  if (buf_.size() >= cap_) return false;
  buf_.resize(std::min(cap_, buf_.size() * 2));
  return true;
}

IoResult Conn::Impl::fill(Clock::time_point deadline) {
  IoResult r = recvSome(fd_, buf_.data() + end_, buf_.size() - end_, deadline, this);
  if (r) end_ += r.bytes;
  return r;
}

IoResult Conn::Impl::fillNow() {
  IoResult r = recvNow(fd_, buf_.data() + end_, buf_.size() - end_);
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
        if (how != End::keep) return toStep(how);
        return endRequest() ? Step::served : Step::close;
      }
      case Parse::bad: return toStep(replyMalformed(status));
      case Parse::more: break;
    }
    if (!makeRoom()) return toStep(replyMalformed(431));
    IoResult r = fillNow();
    if (r.status == IoStatus::again) return Step::wait;
    if (!r) return Step::close;
  }
}

// The first bytes of a request are buffered: its header time starts (at accept for the first).
bool Conn::Impl::beginRequest() {
  start_ = phase_ == Phase::fresh ? acceptedAt_ : Clock::now();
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
  parser_.emplace(req_, core_.config.maxHeaderBytes);
  readDeadline_ = deadlineAfter(start_, core_.config.readTimeout);
  return true;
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
  writer_.reset(req_.method == "HEAD", deadlineAfter(Clock::now(), core_.config.writeTimeout));
  bodyDone_ = parser_->is_done();
  keepAlive_ = parser_->keep_alive();
  parser_->eager(true);  // from now on parse body pieces as far as the caller's buffer allows
  shrinkReadBuffer();     // the header's bytes are parsed: a long one needs its room no more

  TargetParts target;
  if (!splitTarget(req_.method, req_.target, target) || !decodePath(target.rawPath, req_.path)) {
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
  sendAll(fd_, &v, 1, deadlineAfter(Clock::now(), core_.config.writeTimeout), false, this);
  return End::linger;
}

Result<std::size_t> Conn::Impl::readBody(char* buf, std::size_t n) {
  if (bodyDone_ || n == 0) return std::size_t{0};
  if (expectContinue_ && !sentContinue_) {
    sentContinue_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    iovec v = iov(kContinue.data(), kContinue.size());
    if (IoResult r = sendAll(fd_, &v, 1, writer_.deadline(), false, this); !r) {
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

bool Conn::Impl::discardBody() {
  if (bodyDone_) return true;
  if (expectContinue_ && !sentContinue_) return false;  // the client holds the body back
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  while (total <= kDiscardLimit) {
    auto n = readBody(scratch.data(), scratch.size());
    if (!n) return false;
    if (*n == 0) return true;
    total += *n;
  }
  return false;
}

Context Conn::Impl::context() {
  mayBlock();  // a handler that watches its context expects to take long
  std::lock_guard lock(ctxMu_);
  if (!ctx_) {
    ctx_.emplace(Context::withCancel(core_.base));
    watchToken_ = core_.watcher.watch(fd_, *ctx_);
  }
  return *ctx_;
}

void Conn::Impl::endContext() {
  std::lock_guard lock(ctxMu_);
  if (!ctx_) return;
  core_.watcher.unwatch(watchToken_, fd_);
  watchToken_ = 0;
  ctx_->cancel();
  ctx_.reset();
}

void Conn::Impl::cancelContext() {
  std::lock_guard lock(ctxMu_);
  if (ctx_) ctx_->cancel();
}

// ---- the response writer ----

void Conn::Impl::Writer::reset(bool isHead, Clock::time_point deadline) {
  headers_.clear();
  head_.clear();
  pending_.clear();
  failed_.reset();
  declared_.reset();
  written_ = 0;
  deadline_ = deadline;
  framing_ = Framing::length;
  status_ = 200;
  isHead_ = isHead;
  wroteHeader_ = headSent_ = crlfOwed_ = handlerClose_ = hasDate_ = false;
  bodyAllowed_ = true;
}

void Conn::Impl::Writer::writeHeader(int status) {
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

void Conn::Impl::Writer::sendInformational(int status) {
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
  if (IoResult r = sendAll(c_.fd_, &v, 1, deadline_, false, &c_); !r) fail(r.error("write"));
  out.clear();
}

void Conn::Impl::Writer::appendFields() {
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

void Conn::Impl::Writer::decideFraming(bool final) {
  bool keep = c_.keepAlive_ && !c_.closeAfter_ && !handlerClose_ && !c_.core_.stopping();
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
  } else if (c_.http11()) {
    framing_ = Framing::chunked;
  } else {
    framing_ = Framing::untilClose;
    keep = false;
  }
  if (!keep) c_.closeAfter_ = true;
  if (length) {
    head_.append("Content-Length: ");
    appendNumber(head_, *length);
    head_.append("\r\n");
  }
  if (framing_ == Framing::chunked) head_.append("Transfer-Encoding: chunked\r\n");
  if (!keep) {
    head_.append("Connection: close\r\n");
  } else if (!c_.http11()) {
    head_.append("Connection: keep-alive\r\n");
  }
  if (!hasDate_) head_.append(dateLine());
  head_.append("\r\n");
}

Error Conn::Impl::Writer::fail(Error e) {
  failed_ = e;
  c_.closeAfter_ = true;
  c_.cancelContext();
  return e;
}

// Sends the head when it has not gone out yet, then the buffered body bytes and `data` (as one chunk
// when chunked, announcing `fileBytes` more that the caller sends next), then the last chunk.
Result<void> Conn::Impl::Writer::emit(std::string_view data, std::uint64_t fileBytes, bool last) {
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
  IoResult r = sendAll(c_.fd_, v.data(), n, deadline_, fileBytes > 0, &c_);
  headSent_ = true;
  pending_.clear();
  if (!r) return fail(r.error("write"));
  return {};
}

// Checks that `n` more body bytes may be written, then counts them.
Result<void> Conn::Impl::Writer::admit(std::uint64_t n) {
  if (failed_) return *failed_;
  if (!wroteHeader_) writeHeader(200);
  if (failed_) return *failed_;
  if (!bodyAllowed_) return failure("http: request method or response status code does not allow body");
  if (declared_ && written_ + n > *declared_) return failure("http: wrote more than the declared Content-Length");
  written_ += n;
  return {};
}

Result<void> Conn::Impl::Writer::write(std::string_view data) {
  if (auto a = admit(data.size()); !a) return a;
  if (isHead_ || data.empty()) return {};
  if (pending_.size() + data.size() <= kBodyBuffer) {
    pending_.append(data);
    return {};
  }
  if (!headSent_) decideFraming(false);
  return emit(data, 0, false);
}

Result<void> Conn::Impl::Writer::writeFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (auto a = admit(length); !a) return a;
  if (isHead_ || length == 0) return {};
  if (pending_.size() + length <= kBodyBuffer) {
    // Small enough to go out with the head in one write.
    std::size_t old = pending_.size();
    pending_.resize(old + static_cast<std::size_t>(length));
    std::size_t got = 0;
    while (got < length) {
      ssize_t r = ::pread(fd, pending_.data() + old + got, static_cast<std::size_t>(length) - got,
                          static_cast<off_t>(offset + got));
      if (r > 0) {
        got += static_cast<std::size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      Error e = r < 0 ? sysError("read", errno) : failure("unexpected EOF");
      pending_.resize(old);
      written_ -= length;
      return e;
    }
    return {};
  }
  if (!headSent_) decideFraming(false);
  if (auto e = emit({}, length, false); !e) return e;
  if (IoResult r = sendFile(c_.fd_, fd, offset, length, deadline_, &c_); !r) return fail(r.error("sendfile"));
  return {};
}

Result<void> Conn::Impl::Writer::flush() {
  c_.mayBlock();  // a reply sent in parts is a streaming one
  if (failed_) return *failed_;
  if (!wroteHeader_) writeHeader(200);
  if (!headSent_) decideFraming(false);
  if (auto e = emit({}, 0, false); !e) return e;
  // The kernel takes bytes for a peer that has already left; ask it whether the peer is there.
  if (peerGone(c_.fd_)) return fail(failure("http: client disconnected"));
  return {};
}

End Conn::Impl::Writer::finish() {
  if (failed_) return End::close;
  if (!wroteHeader_) writeHeader(200);
  if (!headSent_) {
    // Read away an unread body before the head, so that the head can say whether we close.
    if (!c_.discardBody()) c_.closeAfter_ = true;
    decideFraming(true);
    if (!emit({}, 0, true)) return End::close;
  } else {
    if (!emit({}, 0, true)) return End::close;
    if (!c_.discardBody()) c_.closeAfter_ = true;
  }
  if (bodyAllowed_ && !isHead_ && declared_ && written_ < *declared_) return End::close;  // short body
  if (c_.closeAfter_) return c_.unreadInput() ? End::linger : End::close;
  return End::keep;
}

}  // namespace dz::http::detail
