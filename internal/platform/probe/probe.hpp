// A one-shot plain-HTTP probe: does anything answer HTTP at an http:// URL? It needs no HTTP
// client library, so that a program whose only client request is this probe links none.
#pragma once

#include "internal/platform/base/error.hpp"

#include <chrono>
#include <string>

namespace dz::probe {

// GETs `url` (http://host[:port][/path]; a bracketed IPv6 host too) over HTTP/1.1, straight to the
// host (no proxy), and returns the status code of the final response as soon as its header block
// has arrived; the body is not read. Redirects (301, 302, 303, 307, 308 with a Location) are
// followed to http:// URLs, at most 10. `timeout` bounds the whole exchange, lookups, connects and
// redirects included. Errors: an unusable URL, refused, timed out, closed early, not HTTP, too
// many redirects.
Result<int> getStatus(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace dz::probe
