/*
 * Fetches an http URL with plain sockets and returns the status code of the final reply, following
 * redirects on the way. getStatus turns its timeout into one absolute deadline and passes it down
 * through getOnce to lookup, connectTo, sendAll and readHead, so that name lookup, connecting,
 * sending, reading and redirects all draw on the same budget. Each hop parses a Url, opens a new
 * connection, sends one GET and reads just the reply head; a Location value goes through resolve
 * back into a Url. Errors travel up as Result values and gain the failing step and the URL as
 * context.
 */
#include "internal/platform/probe/probe.hpp"

#include "internal/platform/base/ascii.hpp"
#include "internal/platform/base/unique_fd.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace dz::probe {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr std::size_t kMaxHead = 1 << 20;  // a reply head larger than this is not a sane server

// getOnce looks for the deadline kind to tell a spent budget from an address that merely failed,
// so timeouts here must carry it.
Error timedOut(std::string_view what) { return Error(std::string(what) + ": i/o timeout", ErrorKind::deadline); }

// Milliseconds left for poll(), at least 0; rounded up so that a wait never ends early.
int msLeft(Clock::time_point deadline) {
  // With 0.2 ms left this gives 1, not 0, which would make poll() return at once and await()
  // report a timeout too soon. The cap keeps the value within int.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

struct Url {
  std::string authority;  // host and port as written (without user information), for the Host header
  std::string host;       // without brackets; empty means the local machine
  std::string port;       // decimal, "80" when the URL has none
  std::string target;     // path and query, never empty
};

// RFC 3986 section 5.2.4: "." and ".." segments removed from an absolute path.
std::string removeDotSegments(std::string_view path) {
  // The path must be empty or start with '/', and each round leaves it that way. "/a/b/.."
  // collects a and b, drops b again and, since the last segment was "..", ends as "/a/". The final
  // slash of "/a/" survives as an empty last segment, and an empty path becomes "/".
  std::vector<std::string_view> out;
  bool trailingSlash = false;
  while (!path.empty()) {
    path.remove_prefix(1);  // the '/' before each segment
    std::size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    trailingSlash = path.empty() && (seg == "." || seg == "..");
    if (seg == "..") {
      // A ".." with nothing before it is dropped, so the path cannot climb above the root.
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
  }
  std::string joined;
  for (std::string_view seg : out) joined.append("/").append(seg);
  if (joined.empty() || trailingSlash) joined.push_back('/');
  return joined;
}

Result<Url> parseUrl(std::string_view text) {
  // Host and target are copied into the request text as they are, so a CR or LF here would break
  // its line structure. Location values pass this check too, because resolve() ends in parseUrl().
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return failure("invalid control character in URL");
  }
  text = text.substr(0, text.find('#'));
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !equalsIgnoreCase(text.substr(0, colon), "http") ||
      text.substr(colon, 3) != "://") {
    return failure("unsupported protocol scheme in \"" + std::string(text) + "\"");
  }
  std::string_view rest = text.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?");
  std::string_view hostport = rest.substr(0, end);
  if (std::size_t at = hostport.rfind('@'); at != std::string_view::npos) hostport.remove_prefix(at + 1);
  Url u;
  u.authority = std::string(hostport);
  std::string_view host = hostport, port;
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return failure("missing ']' in host");
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty() && after.front() != ':') return failure("invalid port \"" + std::string(after) + "\" after host");
    if (!after.empty()) port = after.substr(1);
  } else if (std::size_t c = hostport.rfind(':'); c != std::string_view::npos) {
    host = hostport.substr(0, c);
    port = hostport.substr(c + 1);
  }
  unsigned number = 80;
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || p != port.data() + port.size() || number > 65535) {
      return failure("invalid port \"" + std::string(port) + "\"");
    }
  }
  u.host = std::string(host);
  u.port = std::to_string(number);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::size_t query = target.find('?');
  std::string path = removeDotSegments(target.substr(0, query));
  for (char c : path) {
    // A raw space would end the target early in the request line.
    if (c == ' ') u.target += "%20";
    else u.target.push_back(c);
  }
  if (query != std::string_view::npos) u.target.append(target.substr(query));
  return u;
}

// A Location value resolved against the URL it came from (RFC 3986 section 5.2).
Result<Url> resolve(const Url& base, std::string_view ref) {
  // A colon counts as the end of a scheme only when no '/', '?' or '#' comes before it: "a/b:c" is
  // a relative path, "http:" starts an absolute URL.
  std::size_t schemeEnd = ref.find_first_of(":/?#");
  if (schemeEnd != std::string_view::npos && schemeEnd > 0 && ref[schemeEnd] == ':' && isAsciiAlpha(ref[0])) {
    return parseUrl(ref);
  }
  if (ref.substr(0, 2) == "//") return parseUrl("http:" + std::string(ref));
  std::string origin = "http://" + base.authority;
  std::string_view basePath = std::string_view(base.target).substr(0, base.target.find('?'));
  // A reference that is empty or only a fragment names the same resource, so the query of the base
  // is kept here; the other relative forms drop it.
  if (ref.empty() || ref.front() == '#') return parseUrl(origin + base.target);
  if (ref.front() == '/') return parseUrl(origin + std::string(ref));
  if (ref.front() == '?') return parseUrl(origin + std::string(basePath) + std::string(ref));
  // The last segment of the base path gives way to the reference: "/a/b" with "../c" becomes
  // "/a/../c", which parseUrl() reduces to "/c". The base path starts with '/', so rfind() finds
  // one.
  return parseUrl(origin + std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(ref));
}

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Copies every address out, so the caller can free the list straight after.
std::vector<Address> addressesOf(const addrinfo* list) {
  std::vector<Address> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    Address one;
    std::memcpy(&one.addr, a->ai_addr, a->ai_addrlen);
    one.len = a->ai_addrlen;
    out.push_back(one);
  }
  return out;
}

// A name lookup that the deadline bounds: it runs on a thread of its own, which finishes on its
// own time when the deadline passes first (the state it writes is shared with it, not borrowed).
Result<std::vector<Address>> lookup(const Url& u, Clock::time_point deadline) {
  std::string host = u.host.empty() ? "127.0.0.1" : u.host;  // no host: the local machine
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A literal IP address is resolved first, on this thread: with AI_NUMERICHOST getaddrinfo does
  // no name lookup that could block, and the extra thread is needed only for real names.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), u.port.c_str(), &hints, &list) == 0) {
    auto out = addressesOf(list);
    ::freeaddrinfo(list);
    return out;
  }
  struct Pending {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<Address> found;
  };
  auto pending = std::make_shared<Pending>();
  hints.ai_flags = AI_NUMERICSERV;
  // The thread may outlive this call, so it captures copies and a shared_ptr, and no references to
  // locals.
  std::thread([pending, hints, host, port = u.port] {
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    std::vector<Address> found = rc == 0 ? addressesOf(list) : std::vector<Address>();
    if (rc == 0) ::freeaddrinfo(list);
    // Taken only after getaddrinfo has returned: holding the mutex during the lookup would keep
    // the waiter from returning at its deadline.
    std::lock_guard lock(pending->m);
    pending->rc = rc;
    pending->found = std::move(found);
    pending->done = true;
    pending->cv.notify_all();
  }).detach();
  std::unique_lock lock(pending->m);
  if (!pending->cv.wait_until(lock, deadline, [&] { return pending->done; })) return timedOut("lookup " + host);
  if (pending->rc != 0) return failure("lookup " + host + ": " + ::gai_strerror(pending->rc));
  if (pending->found.empty()) return failure("lookup " + host + ": no address");
  return std::move(pending->found);
}

// Waits until `fd` is ready for `events` or the deadline passes.
Result<void> await(int fd, short events, Clock::time_point deadline, std::string_view what) {
  // A signal only restarts the wait, with the time left computed afresh, so interruptions do not
  // extend it. The returned events are not examined: poll() also wakes for errors and hang-ups,
  // which the caller's next socket call reports.
  while (true) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, msLeft(deadline));
    if (n > 0) return {};
    if (n == 0) return timedOut(what);
    if (errno != EINTR) return sysError("poll", errno);
  }
}

Result<UniqueFd> connectTo(const Address& a, Clock::time_point deadline) {
  UniqueFd fd(::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return sysError("socket", errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    if (errno != EINPROGRESS) return sysError("connect", errno);
    if (auto ready = await(fd.get(), POLLOUT, deadline, "connect"); !ready) return ready.error();
    // A socket becomes writable when connecting fails as well as when it succeeds; SO_ERROR tells
    // the two apart.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return sysError("connect", err);
  }
  return fd;
}

Result<void> sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a SIGPIPE
    // that could end the process. A short send just shortens `data` for the next round.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = await(fd, POLLOUT, deadline, "write"); !ready) return ready.error();
    } else if (errno != EINTR) {
      return sysError("write", errno);
    }
  }
  return {};
}

// Where the head in `buf` ends (just past its empty line), or npos while it is incomplete.
// `from` is the start of a line; it is left at the first line not yet complete, so that each
// byte is looked at once however the head arrives.
std::size_t headEnd(std::string_view buf, std::size_t& from) {
  // For "HTTP/1.1 200 OK\r\nX: 1" the first line ends at 17, so `from` becomes 17 and the result
  // is npos; the next call, with more bytes, resumes at "X: 1". Lines may end in a bare LF.
  while (true) {
    std::size_t nl = buf.find('\n', from);
    if (nl == std::string_view::npos) return std::string_view::npos;
    std::string_view line = buf.substr(from, nl - from);
    from = nl + 1;
    if (line.empty() || line == "\r") return nl + 1;
  }
}

struct Head {
  int status = 0;
  std::string location;
};

// A response head as an HTTP/1.x client reads it: "HTTP/major.minor" and a three-digit code, then
// header fields each with a token name (folded continuation lines allowed), then the empty line.
Result<Head> parseHead(std::string_view head) {
  // Relies on a '\n' being left in `head`: readHead() passes text that ends with an empty line,
  // and the loop below stops there. Without one, nl + 1 would wrap to 0 and nothing would be
  // consumed.
  auto nextLine = [&head] {
    std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  std::string_view status = nextLine();
  auto malformed = [&status] { return failure("malformed HTTP response \"" + std::string(status) + "\""); };
  std::size_t sp = status.find(' ');
  std::string_view version = status.substr(0, sp);
  std::size_t dot = version.find('.');
  auto allDigits = [](std::string_view s) {
    return !s.empty() && s.size() <= 3 && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // The order matters: once the prefix and the dot are known to be there, the dot lies at 5 or
  // later and the substr() calls stay in range.
  if (sp == std::string_view::npos || version.substr(0, 5) != "HTTP/" || dot == std::string_view::npos ||
      !allDigits(version.substr(5, dot - 5)) || !allDigits(version.substr(dot + 1))) {
    return malformed();
  }
  std::string_view code = status.substr(sp + 1);
  // The reason phrase is optional: "200 OK" and "200" both give "200".
  code = code.substr(0, code.find(' '));
  if (code.size() != 3 || !allDigits(code)) return malformed();
  Head h;
  std::from_chars(code.data(), code.data() + 3, h.status);
  bool first = true;
  for (std::string_view line = nextLine(); !line.empty(); line = nextLine(), first = false) {
    if (line.front() == ' ' || line.front() == '\t') {
      // A continuation line needs a field before it to continue.
      if (first) return failure("malformed MIME header initial line \"" + std::string(line) + "\"");
      continue;
    }
    std::size_t c = line.find(':');
    std::string_view name = line.substr(0, c);
    bool token = c != std::string_view::npos && !name.empty();
    for (char ch : name) token = token && isTokenChar(ch);
    if (!token) return failure("malformed MIME header line \"" + std::string(line) + "\"");
    // When the field is repeated, the last value wins.
    if (equalsIgnoreCase(name, "Location")) h.location = std::string(trimBlanks(line.substr(c + 1)));
  }
  return h;
}

// Reads up to the end of the final (non-1xx) response head; what follows it is left unread.
Result<Head> readHead(int fd, Clock::time_point deadline) {
  std::string buf;
  std::size_t scanned = 0;
  char chunk[4096];
  while (true) {
    if (std::size_t end = headEnd(buf, scanned); end != std::string::npos) {
      auto h = parseHead(std::string_view(buf).substr(0, end));
      if (!h) return h.error();
      // 101 is final although it is below 200: after it the connection changes protocol, so no
      // further HTTP reply would follow.
      if (h->status >= 200 || h->status == 101) return h;
      // Bytes after the interim head may already belong to the next one, so only the head is
      // erased and the rest is scanned before reading again. The scan position restarts at 0
      // because the contents have moved.
      buf.erase(0, end);  // an interim reply: the real one follows
      scanned = 0;
      continue;
    }
    // Checked only while the head is incomplete, before each read, so the buffer can exceed the
    // limit by at most one chunk.
    if (buf.size() > kMaxHead) return failure("server response headers exceeded " + std::to_string(kMaxHead) + " bytes");
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return failure(buf.empty() ? "server closed the connection before replying" : "unexpected EOF in the reply head");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = await(fd, POLLIN, deadline, "read"); !ready) return ready.error();
    } else if (errno != EINTR) {
      return sysError("read", errno);
    }
  }
}

// One GET on a fresh connection; the first address that takes the connection is used.
Result<Head> getOnce(const Url& u, Clock::time_point deadline) {
  auto addresses = lookup(u, deadline);
  if (!addresses) return addresses.error();
  Result<UniqueFd> fd = failure("lookup " + u.host + ": no address");
  for (const Address& a : *addresses) {
    fd = connectTo(a, deadline);
    // Other failures move on to the next address, and the last one is reported. A passed deadline
    // ends the loop, since the remaining addresses share it.
    if (fd || fd.error().kind() == ErrorKind::deadline) break;
  }
  if (!fd) return fd.error().wrap("dial tcp " + u.authority);
  std::string request = "GET " + u.target + " HTTP/1.1\r\nHost: " + u.authority +
                        "\r\nUser-Agent: dazuvurar-probe\r\nConnection: close\r\n\r\n";
  if (auto sent = sendAll(fd->get(), request, deadline); !sent) return sent.error();
  return readHead(fd->get(), deadline);
}

// Other 3xx codes, such as 304, count as final replies and go back to the caller.
constexpr bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<int> getStatus(const std::string& url, std::chrono::milliseconds timeout) {
  // Set once for the whole chain: with a timeout of 1000 ms and 700 ms spent on the first reply, a
  // redirect has 300 ms left.
  const Clock::time_point deadline = Clock::now() + timeout;
  auto u = parseUrl(url);
  // Ends when `u` holds an error, whether from the given URL or from a Location that cannot be
  // used, such as an https one.
  for (int redirects = 0; u; ++redirects) {
    auto head = getOnce(*u, deadline);
    if (!head) return head.error().wrap("Get \"" + url + "\"");
    // A redirect without a Location cannot be followed, so its own status is the result.
    if (!isRedirect(head->status) || head->location.empty()) return head->status;
    // `redirects` counts those already followed, so up to 11 requests are made: the eleventh may
    // still return a final status, but not redirect again.
    if (redirects == kMaxRedirects) return failure("Get \"" + url + "\": stopped after 10 redirects");
    u = resolve(*u, head->location);
  }
  return u.error().wrap("Get \"" + url + "\"");
}

}  // namespace dz::probe
