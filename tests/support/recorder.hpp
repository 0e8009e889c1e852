// A ResponseWriter for unit tests: it keeps the reply in memory instead of sending it.
#pragma once

#include "internal/platform/http/http.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dz::http {

class Recorder : public ResponseWriter {
 public:
  Headers& header() override { return header_; }

  void writeHeader(int status) override {
    if (wroteHeader) return;
    wroteHeader = true;
    this->status = status;
    sent = header_;
  }

  Result<void> write(std::string_view data) override {
    writeHeader(200);
    body.append(data);
    return {};
  }

  Result<void> writeFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    ++fileWrites;
    return ResponseWriter::writeFile(fd, offset, length);
  }

  Result<void> flush() override {
    writeHeader(200);
    ++flushes;
    return {};
  }

  Result<void> clearWriteDeadline() override { return {}; }

  // The header fields as they were when the header was written; later changes are not sent.
  const Headers& sentHeader() const { return wroteHeader ? sent : header_; }

  int status = 0;  // 0 until the header is written
  bool wroteHeader = false;
  Headers sent;
  std::string body;
  int fileWrites = 0;  // calls of writeFile
  int flushes = 0;

 private:
  Headers header_;
};

// Every value of the field `name`, in order.
inline std::vector<std::string_view> fieldValues(const Headers& h, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : h.fields()) {
    if (equalsIgnoreCase(n, name)) out.push_back(v);
  }
  return out;
}

}  // namespace dz::http
