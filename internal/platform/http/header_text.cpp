#include "internal/platform/http/header_text.hpp"

#include "internal/platform/base/ascii.hpp"
#include "internal/platform/http/http.hpp"

#include <algorithm>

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
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void appendClean(std::string& out, std::string_view s) {
  // One pass over the bytes (find_first_of would call memchr for each of them).
  std::size_t from = out.size();
  out.append(s);
  for (char* p = out.data() + from; p != out.data() + out.size(); ++p) {
    if (*p == '\r' || *p == '\n') *p = ' ';
  }
}

void appendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  appendNumber(out, status);
  out.push_back(' ');
  out.append(statusText(status));
  out.append("\r\n");
}

}  // namespace dz::http::detail
