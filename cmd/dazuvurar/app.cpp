#include "cmd/dazuvurar/app.hpp"

namespace dazuvurar {

const std::string buildVersion = DAZUVURAR_BUILD_VERSION;

std::string listenAddress(const std::string& host, long long port) {
  std::string p = std::to_string(port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + p;
  return host + ":" + p;
}

}  // namespace dazuvurar
