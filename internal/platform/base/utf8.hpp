// Decoding of UTF-8, byte by byte and independent of the process locale.
#pragma once

#include <cstddef>
#include <string_view>

namespace dz {

struct Utf8Rune {
  char32_t cp;      // meaningless when !valid
  std::size_t len;  // bytes consumed; 1 for an invalid byte
  bool valid;
};

// Decodes one UTF-8 sequence at s[i], i < s.size() (RFC 3629: at most U+10FFFF, shortest form, no
// surrogates).
constexpr Utf8Rune decodeUtf8(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  // The allowed range of the second byte rules out overlong forms, surrogates and values above
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return {0, 1, false};
  }
  if (i + len > s.size()) return {0, 1, false};
  const unsigned char b1 = at(i + 1);
  if (b1 < lo || b1 > hi) return {0, 1, false};
  cp = (cp << 6) | (b1 & 0x3f);
  for (std::size_t k = 2; k < len; ++k) {
    const unsigned char b = at(i + k);
    if ((b & 0xc0) != 0x80) return {0, 1, false};
    cp = (cp << 6) | (b & 0x3f);
  }
  return {cp, len, true};
}

}  // namespace dz
