#include "cmd/dazuvurar/app.hpp"
#include "cmd/dazuvurar/docapp.hpp"
#include "internal/docsite/handler.hpp"
#include "internal/docupdate/update.hpp"

namespace dazuvurar {

void installUpdateLayer(dz::http::Server& server, const std::string& dirFlag, const std::string& index) {
  // Only the built-in site is updated: a -dir spelt in any other way than the default is served
  // exactly as it is on disk.
  if (!windowRunner || dirFlag != defaultSiteDir) return;
  docupdate::Factory factory = [index](docsite::View view) { return docsite::Handler(std::move(view), index); };
  server.setHandler(docupdate::Wrap(buildVersion, server.handler(), std::move(factory)));
}

}  // namespace dazuvurar
