// Textual network addresses: host:port splitting, strict IP parsing and the loopback request test.
#pragma once

#include "internal/platform/http/http.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dz::netaddr {

// An IP address in its 16-byte form; an IPv4 address is held as ::ffff:a.b.c.d.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool fromV4 = false;  // parsed from dotted-quad text

  // 127.0.0.0/8 (also as ::ffff:127.x.y.z) or ::1.
  bool isLoopback() const;
};

// Splits "host:port" at the last colon; "[v6]:port" loses its brackets. Fails (nullopt) for a value
// without a colon, an unbracketed host holding a colon, "[v6]" without ":port", and brackets
// anywhere but around the whole host. The port is not checked and may be empty.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// Parses IP text as strictly as inet_pton: IPv4 only as four decimal parts 0-255 without leading
// zeros; IPv6 in RFC 4291 text form, optionally ending in a dotted quad; no zone suffix.
std::optional<IpAddress> parseIp(std::string_view text);

bool isLoopbackIp(std::string_view text);

// The peer address (r.remoteAddr) has a loopback IP as its host part, and the Host header (r.host)
// has a loopback IP or exactly "localhost" as its host part. A value that cannot be split fails.
bool isLoopbackRequest(const dz::http::Request& r);

}  // namespace dz::netaddr
