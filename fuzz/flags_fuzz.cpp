// Arbitrary bytes as a command line (arguments separated by NUL bytes) for a flag set with a flag
// of every kind: parsing must end in a result and a usage text, never a crash.
#include "internal/platform/flags/flags.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (std::size_t from = 0; from <= text.size();) {
    std::size_t nul = text.find('\0', from);
    if (nul == std::string::npos) nul = text.size();
    args.push_back(text.substr(from, nul - from));
    from = nul + 1;
  }
  dz::flags::FlagSet set("fuzz");
  set.stringFlag("dir", "site", "the site");
  set.intFlag("port", 46173, "the port");
  set.boolFlag("open", true, "open a browser");
  set.boolFlag("v", false, "verbose");
  dz::flags::ParseResult r = set.parse(args);
  (void)r.message.size();
  (void)set.usage();
  (void)set.wasSet("port");
  (void)set.args().size();
  (void)dz::flags::parseInt(text);
  (void)dz::flags::parseBool(text);
  return 0;
}
