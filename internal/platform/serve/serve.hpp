// Serving content over HTTP: Last-Modified, conditional requests (RFC 9110), byte ranges,
// Content-Type by extension or sniffing, and the file server's error replies.
#pragma once

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/mime/mime.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace dz::serve {

// A sized, random-access source of the bytes to serve.
class Content {
 public:
  virtual ~Content() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to n bytes at `offset` (for sniffing and multipart bodies).
  virtual Result<std::size_t> readAt(char* buf, std::size_t n, std::uint64_t offset) const = 0;
  // Writes `length` bytes from `offset` to the response body.
  virtual Result<void> writeTo(http::ResponseWriter& w, std::uint64_t offset, std::uint64_t length) const = 0;
  // Writes the pieces of `parts` to the response body, their regions from this content: the text
  // with write, the regions with writeTo.
  virtual Result<void> writeParts(http::ResponseWriter& w, std::unique_ptr<http::BodyParts> parts) const;
};

// Bytes in memory.
class MemoryContent final : public Content {
 public:
  explicit MemoryContent(std::string_view data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  Result<std::size_t> readAt(char* buf, std::size_t n, std::uint64_t offset) const override;
  Result<void> writeTo(http::ResponseWriter& w, std::uint64_t offset, std::uint64_t length) const override;

 private:
  std::string_view data_;
};

// A region of an open file, sent with ResponseWriter::writeFile (zero-copy in the server).
class FileRegionContent final : public Content {
 public:
  FileRegionContent(int fd, std::uint64_t start, std::uint64_t size) : fd_(fd), start_(start), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Result<std::size_t> readAt(char* buf, std::size_t n, std::uint64_t offset) const override;
  Result<void> writeTo(http::ResponseWriter& w, std::uint64_t offset, std::uint64_t length) const override;
  // With ResponseWriter::writeParts, so that the server sends them as the socket takes them.
  Result<void> writeParts(http::ResponseWriter& w, std::unique_ptr<http::BodyParts> parts) const override;

 private:
  int fd_;
  std::uint64_t start_;
  std::uint64_t size_;
};

// Serves `content` named `name`, last modified at `modTime` (no Last-Modified for the Unix epoch).
// Conditionals use the response's ETag header; Content-Type comes from the response, else from the
// name's extension in `types`, else from sniffing. Writes the whole reply.
void serveContent(http::ResponseWriter& w, const http::Request& r, std::string_view name, fs::Time modTime,
                  const Content& content, const mime::TypeTable& types);

// Whether serveContent would answer `r` with 304 Not Modified for content last modified at
// `modTime` (and the ETag in `responseHeader`), and that reply without the content: a caller can
// revalidate before it opens the content.
bool notModified(const http::Request& r, const http::Headers& responseHeader, fs::Time modTime);
void replyNotModified(http::ResponseWriter& w, fs::Time modTime);

// The file server's answers from the request path alone, given before any file is opened: 400
// "invalid URL path" when the path has a ".." element, a 301 to "./" (with the query) when it ends in
// "/index.html". Returns whether it answered.
bool answerByPath(http::ResponseWriter& w, const http::Request& r);

// The file server's reply to an error from opening or stat-ing a file: 404 "404 page not found"
// (notExist), 403 "403 Forbidden" (permission), else 500 "500 Internal Server Error".
void replyFileError(http::ResponseWriter& w, const Error& e);

// Whether a slash- or backslash-separated path has an element that is exactly "..".
bool containsDotDot(std::string_view p);

}  // namespace dz::serve
