// Hexadecimal digits, and the percent-encoding of URLs built on them.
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

// Percent-decodes `s` into `out` ("%2F" becomes "/"); with `plusAsSpace`, as in the components of
// a form's query, "+" becomes " " too. False when a "%" is not followed by two hexadecimal digits.
inline bool percentDecode(std::string_view s, std::string& out, bool plusAsSpace = false) {
  out.clear();
  std::size_t first = s.find_first_of(plusAsSpace ? "%+" : "%");
  if (first == std::string_view::npos) {
    out.assign(s);
    return true;
  }
  out.reserve(s.size());
  out.append(s.substr(0, first));
  for (std::size_t i = first; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      if (i + 2 >= s.size()) return false;
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return true;
}

}  // namespace dz
