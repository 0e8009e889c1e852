/*
 * Checks and builds small pieces of HTTP/1.1 header text with free functions that keep no state.
 * The readers work on views of the caller's text; the writers append to the caller's string and
 * leave what it already held untouched.
 */
#include "internal/platform/http/header_text.hpp"

#include "internal/platform/base/ascii.hpp"
#include "internal/platform/http/http.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace dz::http::detail {

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (equalsIgnoreCase(trimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::uint64_t> parseLength(std::string_view s) {
  s = trimBlanks(s);
  std::uint64_t v = 0;
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return isDigit(c); })) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value past 64 bits is refused, not wrapped: 18446744073709551615 parses, one more makes
  // from_chars report an error.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void appendClean(std::string& out, std::string_view s) {
  out.append(s);
  char* p = out.data() + out.size() - s.size();
  char* const end = out.data() + out.size();
  auto clean = [](char* from, char* to) {
    for (; from != to; ++from) {
      if (*from == '\r' || *from == '\n') *from = ' ';
    }
  };
  // Header text almost never holds CR or LF: eight bytes at a time tell whether it does (a byte of
  // w ^ pattern is zero where w has the pattern's byte).
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t cr = w ^ (ones * '\r'), lf = w ^ (ones * '\n');
    // A zero byte minus one borrows to 0xFF and so keeps its high bit. The borrow may also flag a
    // byte above it, which is harmless because clean tests each byte again.
    if ((((cr - ones) & ~cr) | ((lf - ones) & ~lf)) & highs) clean(p, p + 8);
  }
  clean(p, end);
}

void appendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  appendNumber(out, status);
  out.push_back(' ');
  // A code without a name adds nothing here, but the blank before it stays.
  out.append(statusText(status));
  out.append("\r\n");
}

}  // namespace dz::http::detail
