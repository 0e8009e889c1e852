// The drop-in script a site adds to show the update panel and take the language choice, compiled
// into the packer so that it reaches the publisher wherever docs are built.
#pragma once

#include <string_view>

namespace pack {

inline constexpr std::string_view siteScriptName = "dazuvurar-docs.js";

// The bytes of examples/site/assets/dazuvurar-docs.js.
std::string_view siteScript();

}  // namespace pack
