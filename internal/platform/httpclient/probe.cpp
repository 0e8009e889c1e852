#include "internal/platform/httpclient/probe.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace dz::httpclient {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Stops the transfer at the first header line: a status line means a live HTTP server.
size_t onHeader(char*, size_t size, size_t n, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  (void)size;
  (void)n;
  return 0;
}

size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

Result<int> probeStatus(const std::string& url, std::chrono::milliseconds timeout) {
  initCurlOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return failure("curl: cannot create a handle");
  bool gotStatus = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // the probe targets the local machine
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &gotStatus);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (gotStatus && status > 0) return static_cast<int>(status);
  if (rc == CURLE_OK) return static_cast<int>(status);
  std::string msg = "Get \"" + url + "\": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
  return Error(std::move(msg), rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::deadline : ErrorKind::other);
}

}  // namespace dz::httpclient
