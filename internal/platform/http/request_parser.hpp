// The adapter between Beast's HTTP/1.1 parser and our Request. Beast stays behind this header, which
// only the connection's own files include (through conn_impl.hpp). Private to the HTTP server.
#pragma once

#include "internal/platform/http/http.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

namespace dz::http::detail {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;

// Beast's parser, filling our Request directly (no intermediate field container) and copying body
// bytes into the caller's buffer.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& r, std::size_t headerLimit) : req_(r) {
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(headerLimit, UINT32_MAX)));
    body_limit(boost::none);  // handlers set their own limits through readBody
    eager(false);             // stop after the header; the body is read on demand
  }

  // Bytes buffered when the next put begins: a header found complete is at most that long.
  void setSizeHint(std::size_t n) { hint_ = n; }
  void setOutput(char* p, std::size_t n) {
    out_ = p;
    space_ = n;
    filled_ = 0;
  }
  // Body bytes are counted in filled() and dropped: for reading away a body nobody reads.
  void dropOutput() { setOutput(nullptr, SIZE_MAX); }
  std::size_t filled() const { return filled_; }

 private:
  void on_request_impl(bhttp::verb, boost::core::string_view method, boost::core::string_view target, int version,
                       error_code&) override {
    // The whole header is in the buffer by now (the parser finds its end before the first field):
    // room for all of its fields at once, rather than growing by doubling.
    req_.headers.reserve(hint_);
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.versionMajor = version / 10;
    req_.versionMinor = version % 10;
  }
  void on_response_impl(int, boost::core::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, boost::core::string_view name, boost::core::string_view value,
                     error_code&) override {
    // Trailer fields of a chunked body arrive while the handler may hold views into the headers.
    if (headerDone_) return;
    req_.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::core::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::core::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::core::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(boost::core::string_view body, error_code& ec) {
    std::size_t n = std::min(space_ - filled_, body.size());
    if (n > 0 && out_ != nullptr) std::memcpy(out_ + filled_, body.data(), n);
    filled_ += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  Request& req_;
  std::size_t hint_ = 0;
  bool headerDone_ = false;
  char* out_ = nullptr;
  std::size_t space_ = 0;
  std::size_t filled_ = 0;
};

// The status of the reply to a request the parser rejected with `ec`; `input` is what it was given.
int statusForParseError(const error_code& ec, std::string_view input);

}  // namespace dz::http::detail
