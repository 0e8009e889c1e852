/*
 * Creates curl easy handles with shared options and turns failed transfers into errors. The handle
 * keeps only a pointer to `errbuf`, so the buffer must outlive its transfers.
 */
#include "internal/platform/httpclient/curl_util.hpp"

#include <mutex>

namespace dz::httpclient::detail {

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<EasyHandle> newEasy(const std::string& url, char* errbuf) {
  initCurl();
  EasyHandle h(curl_easy_init());
  if (!h) return failure("Get \"" + url + "\": cannot create a curl handle");
  // Emptied first, because transportError() takes a non-zero first byte as curl's own message.
  errbuf[0] = '\0';
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  return h;
}

Error transportError(const std::string& url, CURLcode rc, const char* errbuf) {
  std::string msg = "Get \"" + url + "\": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
  return Error(std::move(msg), rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::deadline : ErrorKind::other);
}

}  // namespace dz::httpclient::detail
