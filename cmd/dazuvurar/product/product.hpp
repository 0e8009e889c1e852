// The product a build makes: the names under which one publisher's application appears on the
// desktop, in packages and in the reader's own folders. Fixed when the program is built, read once
// at start-up and passed down, so that two products built from these sources share no file.
#pragma once

#include "internal/platform/base/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dazuvurar {

struct Product {
  std::string id;           // reverse-DNS application id: desktop entry, icon, AppStream id, macOS bundle
  std::string name;         // display name: the window's title and the application's name
  std::string dataFolder;   // relative folder under the per-user cache and configuration directories
  std::string packageName;  // package and command name; also names the web view's data folders
  std::vector<std::string> requiredFiles;  // the files every content build must hold
};

// The product of this build, from the build's settings.
Product builtProduct();

// <per-user configuration directory>/<dataFolder>/<name>: where the product keeps a setting.
dz::Result<std::string> configFile(const Product& product, std::string_view name);

}  // namespace dazuvurar
