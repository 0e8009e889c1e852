/*
 * Turns a setting's name into its path, passing on the lookup's error when the per-user
 * configuration directory cannot be determined.
 */
#include "cmd/dazuvurar/product/product.hpp"

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/path/path.hpp"

namespace dazuvurar {

dz::Result<std::string> configFile(const Product& product, std::string_view name) {
  auto config = dz::fs::userConfigDir();
  if (!config) return config.error();
  return dz::path::join({*config, product.dataFolder, std::string(name)});
}

}  // namespace dazuvurar
