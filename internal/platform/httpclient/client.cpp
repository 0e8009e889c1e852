#include "internal/platform/httpclient/client.hpp"

#include "internal/platform/base/ascii.hpp"
#include "internal/platform/httpclient/curl_util.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace dz::httpclient {

namespace detail {

// What every request of one client shares: its settings and a pool of idle multi handles, each
// with the connections it keeps open for reuse.
struct ClientState {
  ClientConfig config;
  std::string caFile;  // SSL_CERT_FILE, or empty
  std::string caDir;   // SSL_CERT_DIR, or empty

  std::mutex mu;
  std::vector<CURLM*> idle;

  ~ClientState() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }

  CURLM* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }

  void give(CURLM* m) {
    static constexpr std::size_t maxIdle = 4;
    {
      std::lock_guard lock(mu);
      if (idle.size() < maxIdle) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

}  // namespace detail

namespace {

// How long one wait for network activity may last before the context is checked again.
constexpr std::chrono::milliseconds pollInterval(50);

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Adds the extra CA file and folder to the store that libcurl filled from the system's, so that
// both count. A file or folder that cannot be read adds nothing.
CURLcode addTrust(CURL*, void* sslCtx, void* userdata) {
  const auto* st = static_cast<const detail::ClientState*>(userdata);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  if (!st->caFile.empty()) (void)X509_STORE_load_file(store, st->caFile.c_str());
  if (!st->caDir.empty()) (void)X509_STORE_load_path(store, st->caDir.c_str());
#else
  if (!st->caFile.empty()) (void)X509_STORE_load_locations(store, st->caFile.c_str(), nullptr);
  if (!st->caDir.empty()) (void)X509_STORE_load_locations(store, nullptr, st->caDir.c_str());
#endif
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

struct Response::Transfer {
  std::shared_ptr<detail::ClientState> state;
  Context ctx;
  std::string url;
  char errbuf[CURL_ERROR_SIZE] = {0};
  detail::EasyHandle easy;
  CURLM* multi = nullptr;
  bool attached = false;  // easy is in multi

  int status = 0;
  std::vector<Header> headers;
  bool headersDone = false;

  // The one chunk that curl handed over last and read() has not taken yet. While it is not used
  // up, further chunks are refused with a pause, so memory stays at one chunk.
  std::string chunk;
  std::size_t chunkPos = 0;
  bool paused = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> err;

  // The request's own header fields; curl reads them for as long as the transfer runs.
  curl_slist* requestHeaders = nullptr;
  // The stall limit counts from the later of the last bytes received and the start of the
  // caller's current wait, so time the caller spends elsewhere never counts.
  std::chrono::steady_clock::time_point lastReceived{};
  std::chrono::steady_clock::time_point waitStarted{};
  // The low-rate rule: the caller's waiting time since the window began, and the body bytes
  // received in it.
  std::chrono::steady_clock::duration waited{};
  std::int64_t windowBytes = 0;

  ~Transfer() {
    detach();
    easy.reset();
    if (multi) state->give(multi);
    curl_slist_free_all(requestHeaders);
  }

  void detach() {
    if (attached) curl_multi_remove_handle(multi, easy.get());
    attached = false;
  }

  std::string prefix() const { return "Get \"" + url + "\""; }

  // Stops the transfer for good with `e`.
  void fail(Error e) {
    detach();
    if (!err) err = std::move(e);
  }

  bool hasChunk() const { return chunkPos < chunk.size(); }

  // One round: drive curl, then, unless what the caller waits for (the headers, or else body
  // bytes) has come, wait briefly for the network. Sets err when the context has ended or curl
  // fails; sets done when the transfer has ended.
  void step(bool forHeaders) {
    const auto began = std::chrono::steady_clock::now();
    stepOnce(forHeaders);
    waited += std::chrono::steady_clock::now() - began;
  }

  void stepOnce(bool forHeaders) {
    if (auto e = ctx.err()) return fail(e->wrap(prefix()));
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return fail(failure(prefix() + ": " + curl_multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy.get()) {
        done = true;
        result = m->data.result;
      }
    }
    if (done || (forHeaders ? headersDone : hasChunk())) return;
    if (auto e = stalled()) return fail(*e);
    auto wait = pollInterval;
    if (auto dl = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
      wait = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), wait);
    }
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) fail(failure(prefix() + ": " + curl_multi_strerror(mc)));
  }

  // The stall error once the caller has waited longer than the limit with nothing received, or
  // has waited that long in all for fewer body bytes than the low rate asks.
  std::optional<Error> stalled() {
    const auto limit = state->config.stall;
    if (limit.count() <= 0) return std::nullopt;
    const auto ms = limit.count();
    const std::string shown = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
    if (std::chrono::steady_clock::now() - std::max(lastReceived, waitStarted) >= limit) {
      return Error(prefix() + ": stalled: nothing received for " + shown, ErrorKind::stalled);
    }
    if (waited < limit || state->config.lowRate <= 0) return std::nullopt;
    if (windowBytes < state->config.lowRate * ms / 1000) {
      return Error(prefix() + ": stalled: " + std::to_string(windowBytes) + " bytes in " + shown, ErrorKind::stalled);
    }
    waited = {};
    windowBytes = 0;
    return std::nullopt;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    std::size_t len = size * n;
    t->lastReceived = std::chrono::steady_clock::now();
    if (t->headersDone) return len;  // trailers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new reply begins (after a 1xx one, the final one).
      t->headers.clear();
      std::size_t sp = line.find(' ');
      t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
      if (t->status / 100 != 1) t->headersDone = true;
    } else if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
      t->headers.back().value.append(" ").append(trim(line));  // obsolete line folding
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return len;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    if (t->hasChunk()) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->lastReceived = std::chrono::steady_clock::now();
    t->windowBytes += static_cast<std::int64_t>(size * n);
    t->chunk.assign(data, size * n);
    t->chunkPos = 0;
    return size * n;
  }
};

Response::Response(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return t_->status; }
const std::vector<Header>& Response::headers() const { return t_->headers; }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : t_->headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

void Response::close() {
  if (!t_) return;
  t_->fail(failure(t_->prefix() + ": response closed"));
  t_->chunk.clear();
  t_->chunkPos = 0;
}

Result<std::size_t> Response::read(char* buf, std::size_t n) {
  Transfer& t = *t_;
  if (n == 0) return std::size_t{0};
  t.waitStarted = std::chrono::steady_clock::now();
  for (;;) {
    if (t.hasChunk()) {
      std::size_t k = std::min(n, t.chunk.size() - t.chunkPos);
      std::memcpy(buf, t.chunk.data() + t.chunkPos, k);
      t.chunkPos += k;
      return k;
    }
    if (t.err) return *t.err;
    if (t.done) {
      if (t.result == CURLE_OK) return std::size_t{0};
      t.fail(detail::transportError(t.url, t.result, t.errbuf));
      continue;
    }
    if (t.paused) {
      // curl hands the refused chunk over again, possibly from inside this call.
      t.paused = false;
      if (CURLcode rc = curl_easy_pause(t.easy.get(), CURLPAUSE_CONT); rc != CURLE_OK) {
        t.fail(detail::transportError(t.url, rc, t.errbuf));
      }
      continue;
    }
    t.step(false);
  }
}

Client::Client(ClientConfig config) : state_(std::make_shared<detail::ClientState>()) {
  detail::initCurl();
  state_->config = config;
  state_->caFile = envOrEmpty("SSL_CERT_FILE");
  state_->caDir = envOrEmpty("SSL_CERT_DIR");
}

Client::~Client() = default;

Result<Response> Client::get(const Context& ctx, const std::string& url, const std::vector<Header>& headers) const {
  auto t = std::make_unique<Response::Transfer>();
  t->state = state_;
  t->ctx = ctx;
  t->url = url;
  if (auto e = ctx.err()) return e->wrap(t->prefix());
  auto easy = detail::newEasy(url, t->errbuf);
  if (!easy) return easy.error();
  t->easy = std::move(*easy);
  CURL* c = t->easy.get();
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(state_->config.timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The status line of a proxy's CONNECT reply must not pass for the server's.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Response::Transfer::onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Response::Transfer::onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
  for (const Header& h : headers) {
    curl_slist* more = curl_slist_append(t->requestHeaders, (h.name + ": " + h.value).c_str());
    if (!more) return failure(t->prefix() + ": cannot add the request header " + h.name);
    t->requestHeaders = more;
  }
  if (t->requestHeaders) curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->requestHeaders);
  if (!state_->caFile.empty() || !state_->caDir.empty()) {
#if LIBCURL_VERSION_NUM >= 0x075700
    // A cached store would be shared between handles and miss (or keep) the extra certificates.
    curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, state_.get());
    if (CURLcode rc = curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &addTrust); rc != CURLE_OK) {
      return failure(t->prefix() + ": cannot add SSL_CERT_FILE or SSL_CERT_DIR: " + curl_easy_strerror(rc));
    }
  }
  t->multi = state_->take();
  if (!t->multi) return failure(t->prefix() + ": cannot create a curl multi handle");
  if (CURLMcode mc = curl_multi_add_handle(t->multi, c); mc != CURLM_OK) {
    return failure(t->prefix() + ": " + curl_multi_strerror(mc));
  }
  t->attached = true;
  t->waitStarted = std::chrono::steady_clock::now();
  while (!t->headersDone && !t->done && !t->err) t->step(true);
  if (t->err) return *t->err;
  if (!t->headersDone && t->result != CURLE_OK) return detail::transportError(url, t->result, t->errbuf);
  if (t->status == 0) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    t->status = static_cast<int>(code);
  }
  return Response(std::move(t));
}

}  // namespace dz::httpclient
