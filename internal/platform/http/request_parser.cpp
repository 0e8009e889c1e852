/*
 * Picks the reply status for a parse error, rereading the request line only when the version was
 * refused.
 */
#include "internal/platform/http/request_parser.hpp"

#include "internal/platform/base/ascii.hpp"

namespace dz::http::detail {

// 431 for an oversized header, 505 for a well-formed but unsupported version, otherwise 400.
int statusForParseError(const error_code& ec, std::string_view input) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec != bhttp::error::bad_version) return 400;
  std::string_view line = input.substr(0, input.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Without a space, npos + 1 wraps to 0 and the whole line is taken. "HTTP/2.0" gives 505;
  // "HTTP/1.10" is nine characters long and gives 400.
  std::string_view v = line.substr(line.rfind(' ') + 1);
  bool wellFormed = v.size() == 8 && v.substr(0, 5) == "HTTP/" && isDigit(v[5]) && v[6] == '.' && isDigit(v[7]);
  return wellFormed && v != "HTTP/1.0" && v != "HTTP/1.1" ? 505 : 400;
}

}  // namespace dz::http::detail
