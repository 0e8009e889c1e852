#include "internal/docsite/site_rules.hpp"

#include "internal/platform/path/path.hpp"

#include <algorithm>

namespace docsite {

Candidates::Candidates(std::string name) : buf_(std::move(name)), size_(buf_.size()) {
  // A name with a NUL byte has no candidates.
  if (buf_.find('\0') != std::string::npos) step_ = 4;
  buf_.reserve(size_ + std::string_view("/index.html").size());
}

std::optional<std::string_view> Candidates::next() {
  switch (step_) {
    case 0:
      step_ = 1;
      if (size_ > 0) return std::string_view(buf_);
      [[fallthrough]];
    case 1:
      step_ = 2;
      buf_.append(".html");
      return std::string_view(buf_);
    case 2:
      step_ = 3;
      buf_.resize(size_);
      buf_.append("/index.html");
      return std::string_view(buf_);
    case 3:
      step_ = 5;
      buf_.resize(size_);  // from here on every candidate is a suffix of the name, ending at its NUL
      [[fallthrough]];
    case 5:
      while (marker_ < fallbackMarkers.size()) {
        const std::size_t at = std::string_view(buf_).find(fallbackMarkers[marker_]);
        found_[marker_] = at;
        const auto seen = std::find(found_.begin(), found_.begin() + marker_, at) != found_.begin() + marker_;
        ++marker_;
        if (at != std::string_view::npos && at > 0 && !seen) return std::string_view(buf_).substr(at);
      }
      step_ = 4;
      [[fallthrough]];
    default:
      return std::nullopt;
  }
}

void applyCachePolicy(std::string_view name, dz::http::Headers& h) {
  std::string_view ext = dz::path::ext(name);
  bool html = dz::http::equalsIgnoreCase(ext, ".html");
  h.set("Cache-Control", html || h.has("ETag") ? cacheNoCache : cacheImmutable);
}

Resolution resolve(std::string_view requestPath) {
  std::string cleaned = dz::path::clean(requestPath);
  if (cleaned == "/" || cleaned == ".") return {Resolution::entry, {}};
  if (!cleaned.empty() && cleaned.front() == '/') cleaned.erase(0, 1);
  if (cleaned.find("..") != std::string::npos) return {Resolution::invalid, {}};
  return {Resolution::name, std::move(cleaned)};
}

}  // namespace docsite
