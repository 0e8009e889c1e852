// Hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace dz {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// Appends every byte of `bytes` as two lower-case hexadecimal digits.
inline void appendHexLower(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace dz
