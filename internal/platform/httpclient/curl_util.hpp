// libcurl set-up of the client (private to this library).
#pragma once

#include "internal/platform/base/error.hpp"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace dz::httpclient::detail {

// curl_global_init, once per process, before the first handle.
void initCurl();

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// A new easy handle with the settings every request of ours shares: no signals (we run on many
// threads), redirects not followed, and curl's message kept in `errbuf` (CURL_ERROR_SIZE bytes).
Result<EasyHandle> newEasy(const std::string& url, char* errbuf);

// `Get "URL": reason`, with curl's detailed message when it left one; a time-out has kind deadline.
Error transportError(const std::string& url, CURLcode rc, const char* errbuf);

}  // namespace dz::httpclient::detail
