/*
 * Holds the build's version string and formats listen addresses, leaving the bracket rule to
 * netaddr.
 */
#include "cmd/dazuvurar/app.hpp"

#include "internal/platform/netaddr/netaddr.hpp"

namespace dazuvurar {

const std::string buildVersion = DAZUVURAR_BUILD_VERSION;

// For example, "::1" with 8080 gives "[::1]:8080".
std::string listenAddress(const std::string& host, long long port) {
  return dz::netaddr::joinHostPort(host, std::to_string(port));
}

}  // namespace dazuvurar
