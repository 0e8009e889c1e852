/*
 * Maps file extensions to media types through one hash map filled in layers. The constructor puts
 * in the built-in entries; addFile() then splits type files into words and hands each extension to
 * add(), where a later entry replaces an earlier one. add() and lookup() both lower the case, so
 * the two must keep agreeing on the form of a key. lookup() returns views into the map's own
 * strings.
 */
#include "internal/platform/mime/mime.hpp"

#include "internal/platform/base/ascii.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace dz::mime {

namespace {

constexpr std::pair<std::string_view, std::string_view> builtinTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// The type files of common systems; later ones override earlier ones.
constexpr const char* systemTypeFiles[] = {
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
    "/etc/httpd/conf/mime.types",
};

// '\n' is absent because addFile() has already split at it; '\r' is here so that CRLF files leave
// no stray byte on the last extension.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The whole file, or "" when it cannot be read; type files are small.
std::string readSmallFile(const std::string& path) {
  std::string data;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is tried again; end of file or another error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Tries each position from the first ";" on, ignoring case: in "text/a;Charset=x" the search
// starts at 6 and matches at 7. The `i + 8` bound keeps `rest[k]` in range.
bool hasCharset(std::string_view type) {
  for (std::size_t i = type.find(';'); i != std::string_view::npos && i + 8 <= type.size(); ++i) {
    std::string_view rest = type.substr(i);
    bool match = true;
    for (std::size_t k = 0; k < 8 && match; ++k) match = asciiLower(rest[k]) == "charset="[k];
    if (match) return true;
  }
  return false;
}

}  // namespace

TypeTable::TypeTable() {
  // Bypasses add(), so the entries above must already have a dotted lower-case key and their
  // charset.
  for (const auto& [ext, type] : builtinTypes) types_.emplace(std::string(ext), std::string(type));
}

void TypeTable::add(std::string_view ext, std::string_view type) {
  if (ext.empty() || type.empty()) return;
  std::string key;
  key.reserve(ext.size() + 1);
  // "JS" and ".js" both end up under the key ".js".
  if (ext.front() != '.') key.push_back('.');
  for (char c : ext) key.push_back(asciiLower(c));
  std::string value(type);
  if (value.starts_with("text/") && !hasCharset(value)) value += "; charset=utf-8";
  types_.insert_or_assign(std::move(key), std::move(value));
}

void TypeTable::addFile(const std::string& path) {
  // `line`, `type` and `word` are views into this string, so it must live through the loop; add()
  // makes its own copies.
  const std::string data = readSmallFile(path);
  std::string_view rest = data;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    // Without a newline `nl` is npos, and substr() then takes the whole rest, so an unfinished
    // last line counts.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);

    std::string_view type;
    for (;;) {
      while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
      if (line.empty()) break;
      std::size_t end = 0;
      while (end < line.size() && !isSpace(line[end])) ++end;
      std::string_view word = line.substr(0, end);
      line.remove_prefix(end);
      // The first word is the type and each later one an extension; a type standing alone adds
      // nothing.
      if (type.empty()) {
        type = word;
      } else {
        add(word, type);
      }
    }
  }
}

std::string_view TypeTable::lookup(std::string_view ext) const {
  // Lower-casing in a stack buffer, with the map's transparent hash, avoids building a std::string
  // per lookup. An extension longer than 32 bytes, dot included, counts as unknown.
  char buf[32];
  if (ext.empty() || ext.size() > sizeof buf) return {};
  for (std::size_t i = 0; i < ext.size(); ++i) buf[i] = asciiLower(ext[i]);
  auto it = types_.find(std::string_view(buf, ext.size()));
  return it == types_.end() ? std::string_view{} : std::string_view(it->second);
}

TypeTable systemTypes() {
  TypeTable t;
  for (const char* f : systemTypeFiles) t.addFile(f);
  return t;
}

}  // namespace dz::mime
