/*
 * Prepares libcurl handles and turns its result codes into this program's errors. A caller gets a
 * handle from newEasy, adds its own options, performs the transfer and passes a failing code to
 * transportError with the same error buffer.
 */
#include "internal/platform/httpclient/curl_util.hpp"

#include <mutex>

namespace dz::httpclient::detail {

// Threads that arrive during the first call wait until it has finished.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<EasyHandle> newEasy(const std::string& url, char* errbuf) {
  initCurl();
  EasyHandle h(curl_easy_init());
  if (!h) return failure("Get \"" + url + "\": cannot create a curl handle");
  // Emptied so that transportError can tell whether curl left a message.
  errbuf[0] = '\0';
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // curl keeps this pointer, unlike the URL, which it copies; the buffer must outlive the handle's
  // use.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  return h;
}

namespace {

// Callers tell a server that cannot be reached from one that cannot be trusted; the codes are
// curl's causes, whatever text its message has.
ErrorKind kindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::deadline;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    // A body cut short counts as a connection failure.
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_PROXY:
      return ErrorKind::unreachable;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ISSUER_ERROR:
      return ErrorKind::untrusted;
    default:
      return ErrorKind::other;
  }
}

}  // namespace

Error transportError(const std::string& url, CURLcode rc, const char* errbuf) {
  std::string msg = "Get \"" + url + "\": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
  return Error(std::move(msg), kindOf(rc));
}

}  // namespace dz::httpclient::detail
