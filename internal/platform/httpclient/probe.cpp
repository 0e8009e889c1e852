#include "internal/platform/httpclient/probe.hpp"

#include "internal/platform/httpclient/curl_util.hpp"

namespace dz::httpclient {
namespace {

// Stops the transfer at the first header line: a status line means a live HTTP server.
size_t onHeader(char*, size_t, size_t, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return 0;
}

size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

Result<int> probeStatus(const std::string& url, std::chrono::milliseconds timeout) {
  char errbuf[CURL_ERROR_SIZE];
  auto curl = detail::newEasy(url, errbuf);
  if (!curl) return curl.error();
  bool gotStatus = false;
  CURL* c = curl->get();
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // the probe targets the local machine
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &gotStatus);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (gotStatus && status > 0) return static_cast<int>(status);
  if (rc == CURLE_OK) return static_cast<int>(status);
  return detail::transportError(url, rc, errbuf);
}

}  // namespace dz::httpclient
