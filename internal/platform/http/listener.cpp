// Opening the listening socket: address parsing, name resolution, dual-stack "all interfaces".
#include "internal/platform/http/sockaddr.hpp"
#include "internal/platform/netaddr/netaddr.hpp"
#include "internal/platform/http/server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace dz::http {

// The defaulted moves take over both the descriptor and the stored address text.
Listener::Listener(Listener&& o) noexcept = default;
Listener& Listener::operator=(Listener&& o) noexcept = default;
Listener::~Listener() = default;

// Gives up ownership: the caller has to close the returned descriptor from here on.
int Listener::release() { return fd_.release(); }

namespace {

Error addressError(std::string_view address, std::string_view reason) {
  std::string m("listen tcp: address ");
  m.append(address).append(": ").append(reason);
  return failure(std::move(m));
}

// A socket address of either family. The storage is large enough for both, and `len` holds the
// size of the one actually filled in, which is what bind is given.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

Endpoint anyV6(std::uint16_t port) {
  Endpoint e;
  auto& a = reinterpret_cast<sockaddr_in6&>(e.addr);
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(port);
  e.len = sizeof a;
  return e;
}

Endpoint anyV4(std::uint16_t port) {
  Endpoint e;
  auto& a = reinterpret_cast<sockaddr_in&>(e.addr);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  e.len = sizeof a;
  return e;
}

// Resolves a literal or a name; IPv4 first, so that "localhost" means 127.0.0.1.
Result<Endpoint> resolve(const std::string& host, std::uint16_t port) {
  // Both families are asked for, so the preference is applied below and not by the resolver.
  // Fixing the socket type avoids one entry per type for the same address.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // No service is passed, so the entries carry no port; it is written into the copy further down.
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string reason = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : lookupErrorText(rc);
    return failure("listen tcp: lookup " + host + ": " + reason);
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = list; a != nullptr && pick == nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) pick = a;
  }
  // Reached with `pick` still null only when the list has no IPv4 entry; otherwise the loop ends
  // at once.
  for (const addrinfo* a = list; a != nullptr && pick == nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET6) pick = a;
  }
  Endpoint e;
  if (pick != nullptr) {
    // The address is copied out because `pick` points into the list, which is freed before this
    // function returns.
    std::memcpy(&e.addr, pick->ai_addr, pick->ai_addrlen);
    e.len = pick->ai_addrlen;
    if (pick->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in&>(e.addr).sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6&>(e.addr).sin6_port = htons(port);
    }
  }
  ::freeaddrinfo(list);
  if (pick == nullptr) return failure("listen tcp: lookup " + host + ": no suitable address");
  return e;
}

// Opens, binds and listens. The error names the address as `shown`.
Result<UniqueFd> bindAndListen(const Endpoint& e, const std::string& shown, bool dualStack) {
  // The family comes from the endpoint, so one function serves both IPv4 and IPv6. On the error
  // returns below, errno is read before `fd` goes out of scope, so closing cannot overwrite it.
  UniqueFd fd(::socket(e.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return sysError("socket", errno).wrap("listen tcp " + shown);
  int one = 1, zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Has to come before bind. With the option cleared, the IPv6 wildcard socket takes IPv4
  // connections too, whatever the system default is; without `dualStack` that default stays in
  // force.
  if (dualStack) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&e.addr), e.len) != 0) {
    return sysError("bind", errno).wrap("listen tcp " + shown);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return sysError("listen", errno).wrap("listen tcp " + shown);
  return fd;
}

}  // namespace

// Parses the address, opens the socket, then asks the kernel what it bound. An empty host means
// every interface, and an empty port means 0, which lets the kernel choose a free one.
Result<Listener> Listener::listen(std::string_view address) {
  netaddr::HostPort hp;
  if (auto reason = netaddr::splitHostPort(address, hp); !reason.empty()) return addressError(address, reason);
  unsigned port = 0;
  if (!hp.port.empty()) {
    auto [end, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
    // The end check refuses trailing text such as "80x", and the unsigned type refuses "-1".
    // "70000" parses but exceeds 65535, giving "listen tcp: address 70000: invalid port".
    if (ec != std::errc() || end != hp.port.data() + hp.port.size() || port > 65535) {
      return addressError(hp.port, "invalid port");
    }
  }
  auto p = static_cast<std::uint16_t>(port);
  std::string portText = std::to_string(port);

  // A placeholder that both branches below overwrite.
  Result<UniqueFd> fd = failure("");
  if (hp.host.empty()) {
    // Every interface: one dual-stack socket when the system has IPv6, IPv4 only otherwise.
    std::string shown = ":" + portText;
    fd = bindAndListen(anyV6(p), shown, true);
    // Only these two errors lead to the IPv4 attempt: no IPv6 support shows up in socket, no IPv6
    // address to bind in bind. Others, such as a port already in use, are reported as they are.
    if (!fd && (fd.error().sysErrno() == EAFNOSUPPORT || fd.error().sysErrno() == EADDRNOTAVAIL)) {
      fd = bindAndListen(anyV4(p), shown, false);
    }
  } else {
    auto e = resolve(std::string(hp.host), p);
    if (!e) return e.error();
    fd = bindAndListen(*e, detail::formatSockaddr(e->addr), false);
  }
  if (!fd) return fd.error();

  Listener l;
  l.fd_ = std::move(*fd);
  // Reading the address back turns a requested port 0 into the port really assigned, so `address_`
  // is one that clients can connect to.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(l.fd_.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return sysError("getsockname", errno).wrap("listen tcp " + std::string(address));
  }
  l.address_ = detail::formatSockaddr(bound);
  return l;
}

}  // namespace dz::http
