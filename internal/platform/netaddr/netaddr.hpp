// Textual network addresses: host:port splitting and joining, strict IP parsing and the loopback
// request test. Below the HTTP layer, which splits its listen addresses here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dz::netaddr {

// An IP address in its 16-byte form; an IPv4 address is held as ::ffff:a.b.c.d.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool fromV4 = false;  // parsed from dotted-quad text

  // 127.0.0.0/8 (also as ::ffff:127.x.y.z) or ::1.
  bool isLoopback() const;
};

struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 literal
  std::string_view port;
};

// Splits "host:port" at the last colon; "[v6]:port" loses its brackets. Fails for a value without
// a colon, an unbracketed host holding a colon, "[v6]" without ":port", and brackets anywhere but
// around the whole host. The port is not checked and may be empty. Returns "" on success,
// otherwise the reason such as "missing port in address"; `out` is set only on success.
std::string_view splitHostPort(std::string_view hostport, HostPort& out);
// The same, when the reason does not matter.
std::optional<HostPort> splitHostPort(std::string_view hostport);

// "host:port", or "[host]:port" when the host contains a colon (the host is used unchanged).
std::string joinHostPort(std::string_view host, std::string_view port);

// Parses IP text as strictly as inet_pton: IPv4 only as four decimal parts 0-255 without leading
// zeros; IPv6 in RFC 4291 text form, optionally ending in a dotted quad; no zone suffix.
std::optional<IpAddress> parseIp(std::string_view text);

bool isLoopbackIp(std::string_view text);

// The peer address (a request's remoteAddr) has a loopback IP as its host part, and the Host
// header has a loopback IP or exactly "localhost" as its host part. A value that cannot be split
// fails.
bool isLoopbackRequest(std::string_view remoteAddr, std::string_view host);

}  // namespace dz::netaddr
