// A one-shot HTTP probe: does anything answer HTTP at a URL?
#pragma once

#include "internal/platform/base/error.hpp"

#include <chrono>
#include <string>

namespace dz::httpclient {

// GETs `url` with a fresh client and a total time-out, and returns the status code of the first
// response as soon as its status line has arrived (the body is not read). Redirects are not followed.
// Errors: refused, timed out, not HTTP, and the like.
Result<int> probeStatus(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace dz::httpclient
