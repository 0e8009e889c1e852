/*
 * Renders a socket address as text by switching on its family, and gives "unknown" for a family
 * other than IPv4 or IPv6.
 */
#include "internal/platform/http/sockaddr.hpp"

#include "internal/platform/http/header_text.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

namespace dz::http::detail {

std::string formatSockaddr(const sockaddr_storage& sa) {
  // Zero-filled so that it reads as an empty string if inet_ntop writes nothing.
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
      // The zone is dropped when its index no longer maps to an interface.
      if (a.sin6_scope_id != 0 && ::if_indextoname(a.sin6_scope_id, zone) != nullptr) out.append("%").append(zone);
      out.append("]");
    }
    out.push_back(':');
    appendNumber(out, ntohs(a.sin6_port));
    return out;
  }
  return "unknown";
}

}  // namespace dz::http::detail
