/*
 * Splits a request target into views without copying or decoding, so the parts are valid only as
 * long as the target's own bytes. Control bytes are refused first, then the first character or the
 * scheme selects the form.
 */
#include "internal/platform/http/request_target.hpp"

#include "internal/platform/base/ascii.hpp"

#include <algorithm>

namespace dz::http::detail {

namespace {

// Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
// control bytes.
bool isControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Length of a URI scheme followed by "://" at the start of `s`, or 0.
std::size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAsciiAlpha(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() && (isAsciiAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  return s.substr(i, 3) == "://" ? i : 0;
}

void splitQuery(std::string_view pathAndQuery, TargetParts& out) {
  // Only the first "?" separates: "/a?x?y" gives "/a" and "x?y".
  std::size_t q = pathAndQuery.find('?');
  out.rawPath = pathAndQuery.substr(0, q);
  out.rawQuery = q == std::string_view::npos ? std::string_view{} : pathAndQuery.substr(q + 1);
}

}  // namespace

bool splitTarget(std::string_view method, std::string_view target, TargetParts& out) {
  out = TargetParts{};
  if (target.empty() || std::any_of(target.begin(), target.end(), isControl)) return false;
  if (target[0] == '/') {
    splitQuery(target, out);
    return true;
  }
  if (target == "*") {
    if (method != "OPTIONS") return false;
    out.rawPath = target;
    return true;
  }
  std::size_t scheme = schemeLength(target);
  if (scheme == 0) return false;
  std::string_view rest = target.substr(scheme + 3);
  std::size_t end = rest.find_first_of("/?");
  out.authority = rest.substr(0, end);
  if (out.authority.empty() || out.authority.find('@') != std::string_view::npos) return false;
  out.absolute = true;
  if (end == std::string_view::npos) {
    out.rawPath = "/";
    return true;
  }
  splitQuery(rest.substr(end), out);
  if (out.rawPath.empty()) out.rawPath = "/";  // "http://host?q"
  return true;
}

}  // namespace dz::http::detail
