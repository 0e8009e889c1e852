#include "cmd/dazuvurar/bridge/bridge.h"
#include "cmd/dazuvurar/docapp.hpp"
#include "internal/docprefs/locale.hpp"
#include "internal/docsite/handler.hpp"
#include "internal/docupdate/update.hpp"

#include <cstdlib>
#include <memory>

namespace dazuvurar {

namespace {

// The system's preferred language, as the bridge reports it.
std::string systemLanguage() {
  std::unique_ptr<char, decltype(&std::free)> native{docsSystemLanguage(), &std::free};
  return native ? std::string(native.get()) : std::string();
}

}  // namespace

dz::http::Handler applicationLayers(dz::http::Handler next, const Startup& startup, const std::string& dirFlag,
                                    const std::string& index, bool inWindow,
                                    std::shared_ptr<const dz::mime::TypeTable> types) {
  // Only the built-in site is updated: a -dir spelt in any other way than the default is served
  // exactly as it is on disk.
  if (startup.windowRunner && dirFlag == startup.defaultSiteDir) {
    docupdate::Factory factory = [index, types](docsite::View view) { return docsite::Handler(std::move(view), index, types); };
    next = docupdate::Wrap(buildVersion, std::move(next), std::move(factory), startup.product.dataFolder,
                           startup.product.requiredFiles, startup.defaultSiteDir);
  }
  if (inWindow) next = docprefs::WithLocale(std::move(next), systemLanguage(), startup.product.dataFolder);
  return next;
}

}  // namespace dazuvurar
