// JSON text in the form of this program's replies: compact, with "<", ">" and "&" escaped so that a
// reply is safe to embed in HTML.
#pragma once

#include <string>
#include <string_view>

namespace dz::json {

// `s` as a JSON string, quotes included. The quote and the backslash are escaped; control characters
// become \n \r \t \b \f or \u00XX; "<", ">", "&", U+2028 and U+2029 become \u003c, \u003e, \u0026,
// \u2028, \u2029; each byte that is not part of valid UTF-8 becomes \ufffd; everything else is copied.
std::string quoteString(std::string_view s);

// Appends the quoted form of `s` to `out`.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace dz::json
