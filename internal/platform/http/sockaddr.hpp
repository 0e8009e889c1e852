// Socket addresses as the request shows them. Private to the HTTP server.
#pragma once

#include <string>
#include <sys/socket.h>

namespace dz::http::detail {

// "ip:port" of a socket address, an IPv6 address in brackets; an IPv4-mapped IPv6 address is shown
// as IPv4.
std::string formatSockaddr(const sockaddr_storage& sa);

}  // namespace dz::http::detail
