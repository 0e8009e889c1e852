// The small text pieces of HTTP/1.1 header fields that the connection reads and writes. Private to
// the HTTP server.
#pragma once

#include "internal/platform/base/ascii.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dz::http::detail {

// Whether the comma-separated `list` holds `token` (ASCII case-blind), as in "Connection: close".
bool hasToken(std::string_view list, std::string_view token);
// A Content-Length value: digits only, blanks around them allowed.
std::optional<std::uint64_t> parseLength(std::string_view s);

// Appends a header name or value with CR and LF turned into blanks, so that no handler value can
// start a header field of its own.
void appendClean(std::string& out, std::string_view s);
// "HTTP/1.1 404 Not Found\r\n"
void appendStatusLine(std::string& out, int status);

}  // namespace dz::http::detail
