// Strict parsing of request targets. Private to the HTTP server.
#pragma once

#include <string_view>

namespace dz::http::detail {

struct TargetParts {
  std::string_view rawPath;    // still percent-encoded
  std::string_view rawQuery;   // after the first "?", as received
  std::string_view authority;  // of an absolute-form target; empty otherwise
  bool absolute = false;
};

// Splits an origin-form ("/p?q"), absolute-form ("http://host/p?q") or asterisk-form ("*", OPTIONS
// only) target. False for any other form and for control bytes anywhere in the target.
bool splitTarget(std::string_view method, std::string_view target, TargetParts& out);

}  // namespace dz::http::detail
