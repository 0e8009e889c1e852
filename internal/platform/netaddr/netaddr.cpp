/*
 * Splits and joins host:port text, parses IP text into bytes, and uses both to decide whether a
 * request is local. The loopback request test splits the peer address and the Host value, then
 * hands the host parts to the IP parser, which takes the IPv6 route if the text holds a colon and
 * the IPv4 route otherwise. Both routes end in the same 16-byte layout, so the loopback check has
 * one form to look at. Split results are views into the caller's text, which must outlive them.
 */
#include "internal/platform/netaddr/netaddr.hpp"

#include "internal/platform/base/ascii.hpp"
#include "internal/platform/base/hex.hpp"

#include <algorithm>

namespace dz::netaddr {

namespace {

// Exactly four decimal parts 0-255, no leading zeros, nothing around them.
std::optional<std::array<std::uint8_t, 4>> parseV4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // Stopping after three digits keeps value at 999 or less. In "1234.0.0.1" the fourth digit is
    // left where a dot is expected, so the next part fails.
    while (pos < s.size() && isDigit(s[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
    }
    std::size_t len = pos - start;
    // A lone "0" passes, while "01" fails for its leading zero and "127..0.1" for a part of length
    // 0.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

// RFC 4291 section 2.2: groups of 1-4 hex digits, at most one "::", an optional trailing dotted quad
// in place of the last two groups.
std::optional<std::array<std::uint8_t, 16>> parseV6(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  std::size_t n = 0;  // bytes filled
  std::optional<std::size_t> gap;  // byte index of "::"
  std::size_t pos = 0;
  // A leading "::" is taken here because the loop below only finds a gap after a group. With ":::"
  // the third colon then gives an empty group, which is refused.
  if (s.substr(0, 2) == "::") {
    gap = 0;
    pos = 2;
  } else if (!s.empty() && s[0] == ':') {
    return std::nullopt;
  }
  while (pos < s.size()) {
    // Text remains although all 16 bytes are set, as with a ninth group. Bytes are added in twos
    // or fours, so n stays even and a group has room for both its bytes.
    if (n == 16) return std::nullopt;
    // A dotted quad may stand for the last 32 bits.
    std::size_t groupEnd = s.find(':', pos);
    std::string_view group = s.substr(pos, groupEnd == std::string_view::npos ? s.npos : groupEnd - pos);
    if (groupEnd == std::string_view::npos && group.find('.') != std::string_view::npos) {
      if (n > 12) return std::nullopt;
      auto v4 = parseV4(group);
      if (!v4) return std::nullopt;
      for (std::uint8_t b : *v4) out[n++] = b;
      pos = s.size();
      break;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      int h = dz::hexDigit(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(h);
    }
    // The high byte goes first: "7f00" is stored as 0x7f, 0x00.
    out[n++] = static_cast<std::uint8_t>(value >> 8);
    out[n++] = static_cast<std::uint8_t>(value & 0xff);
    pos += group.size();
    if (pos == s.size()) break;
    // pos is at a colon; a second one right after it is the gap.
    ++pos;
    if (pos < s.size() && s[pos] == ':') {
      if (gap) return std::nullopt;
      gap = n;
      ++pos;
    } else if (pos == s.size()) {
      return std::nullopt;  // trailing single colon
    }
  }
  if (gap) {
    if (n == 16) return std::nullopt;  // "::" must stand for at least one group
    std::size_t tail = n - *gap;
    // Moves the groups after the gap to the end. For "1::2", n is 4 and gap is 2, so bytes 2-3 go
    // to 14-15 and bytes 2-13 are then zeroed. Source and target can overlap, hence the backward
    // copy.
    std::copy_backward(out.begin() + static_cast<std::ptrdiff_t>(*gap), out.begin() + static_cast<std::ptrdiff_t>(n),
                       out.end());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(*gap), out.end() - static_cast<std::ptrdiff_t>(tail), 0);
  } else if (n != 16) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

bool IpAddress::isLoopback() const {
  static constexpr std::array<std::uint8_t, 12> v4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(v4Prefix.begin(), v4Prefix.end(), bytes.begin())) return bytes[12] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::string_view splitHostPort(std::string_view s, HostPort& out) {
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return "missing port in address";
  std::string_view host;
  std::size_t afterHost = 0;  // where brackets may no longer appear
  if (s[0] == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos) return "missing ']' in address";
    if (close + 1 == s.size()) return "missing port in address";
    // The last colon must directly follow the bracket. In "[::1]::80" the bracket is at 4 and the
    // last colon at 6, and the colon at 5 selects the "too many colons" reason.
    if (close + 1 != colon) return s[close + 1] == ':' ? "too many colons in address" : "missing port in address";
    host = s.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return "unexpected '[' in address";
    afterHost = close + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return "too many colons in address";
    if (host.find('[') != std::string_view::npos) return "unexpected '[' in address";
    if (host.find(']') != std::string_view::npos) return "unexpected ']' in address";
    afterHost = colon;
  }
  // Covers the port too, so "[::1]:80]" is refused for the bracket at its end.
  std::string_view tail = s.substr(afterHost);
  if (tail.find('[') != std::string_view::npos) return "unexpected '[' in address";
  if (tail.find(']') != std::string_view::npos) return "unexpected ']' in address";
  out = HostPort{host, s.substr(colon + 1)};
  return {};
}

std::optional<HostPort> splitHostPort(std::string_view s) {
  HostPort hp;
  if (!splitHostPort(s, hp).empty()) return std::nullopt;
  return hp;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  const bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

std::optional<IpAddress> parseIp(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parseV4(text);
    if (!v4) return std::nullopt;
    IpAddress ip;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::copy(v4->begin(), v4->end(), ip.bytes.begin() + 12);
    ip.fromV4 = true;
    return ip;
  }
  auto v6 = parseV6(text);
  if (!v6) return std::nullopt;
  return IpAddress{*v6, false};
}

bool isLoopbackIp(std::string_view text) {
  auto ip = parseIp(text);
  return ip && ip->isLoopback();
}

bool isLoopbackRequest(std::string_view remoteAddr, std::string_view host) {
  auto peer = splitHostPort(remoteAddr);
  // The peer must be a numeric address; the name "localhost" is accepted only in the Host value.
  if (!peer || !isLoopbackIp(peer->host)) return false;
  auto named = splitHostPort(host);
  return named && (named->host == "localhost" || isLoopbackIp(named->host));
}

}  // namespace dz::netaddr
