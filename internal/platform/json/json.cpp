/*
 * Writes strings as JSON in one pass: ASCII bytes are copied or escaped one by one, and other
 * bytes go through decodeUtf8() to be copied as whole characters or replaced.
 */
#include "internal/platform/json/json.hpp"

#include "internal/platform/base/hex.hpp"
#include "internal/platform/base/utf8.hpp"

#include <cstdint>

namespace dz::json {

namespace {

void appendU00(std::string& out, std::uint8_t c) {
  out += "\\u00";
  out.push_back(dz::kHexDigits[c >> 4]);
  out.push_back(dz::kHexDigits[c & 0xf]);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<std::uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': appendU00(out, c); break;
        default:
          if (c < 0x20) {
            appendU00(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const dz::Utf8Rune rune = dz::decodeUtf8(s, i);
    const std::size_t len = rune.len;
    if (!rune.valid) {
      out += "\\ufffd";
      // Steps over one byte, not `len`, so the next byte is judged afresh: "\xe2\x82z" gives two
      // replacements and keeps the z.
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (len == 3 && c == 0xe2 && static_cast<std::uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<std::uint8_t>(s[i + 2]) & 0xfe) == 0xa8) {
      // The 0xfe mask above lets through just 0xa8 and 0xa9, so the last byte decides between the
      // two escapes.
      out += (s[i + 2] == '\xa8') ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

std::string quoteString(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

}  // namespace dz::json
