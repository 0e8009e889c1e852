#include "internal/docprefs/locale.hpp"

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/json/json.hpp"
#include "internal/platform/netaddr/netaddr.hpp"
#include "internal/platform/path/path.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace docprefs {

const std::regex languagePattern("^[a-zA-Z]{2,8}(-[a-zA-Z0-9]{1,8})*$");

namespace {

namespace http = dz::http;
namespace fs = dz::fs;

constexpr std::size_t maxLanguageBytes = 64;

// White space beyond ASCII, in UTF-8: U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
constexpr std::string_view unicodeSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
    "\u3000"};

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t spaceAtFront(std::string_view s) {
  if (!s.empty() && isAsciiSpace(s.front())) return 1;
  for (std::string_view sp : unicodeSpaces) {
    if (s.starts_with(sp)) return sp.size();
  }
  return 0;
}

std::size_t spaceAtBack(std::string_view s) {
  if (!s.empty() && isAsciiSpace(s.back())) return 1;
  for (std::string_view sp : unicodeSpaces) {
    if (s.ends_with(sp)) return sp.size();
  }
  return 0;
}

// A hand-edited file may carry a final line feed or blanks around the tag.
std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (std::size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

bool guardPasses(const http::Request& r) {
  if (!dz::netaddr::isLoopbackRequest(r)) return false;
  if (r.headers.value("X-Tavrin-Docs") != "language") return false;
  if (r.method == "POST") {
    auto origin = r.headers.get("Origin");
    if (!origin || *origin != "http://" + r.host) return false;
  }
  return true;
}

// Removes the temporary file's name on every way out; after the rename it finds nothing.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() { (void)fs::remove(path); }
};

struct Config {
  http::Handler next;
  std::string languageFile;
  std::string systemLanguage;
};

void readLanguage(const Config& c, http::ResponseWriter& w) {
  std::string selected;
  if (auto data = fs::readFile(c.languageFile)) {
    selected = trimSpace(*data);
  } else if (data.error().kind() != dz::ErrorKind::notExist) {
    http::error(w, "Could not read language", 500);
    return;
  }
  // Members in ascending key order.
  std::string body = "{\"selected\":";
  dz::json::appendQuoted(body, selected);
  body += ",\"system\":";
  dz::json::appendQuoted(body, c.systemLanguage);
  body += "}\n";
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(body);  // the client may be gone; nothing to tell it then
}

// A temporary file in the same directory, renamed into place: readers never see a partial file.
dz::Result<void> storeLanguage(const std::string& languageFile, std::string_view tag) {
  const std::string dir = dz::path::dir(languageFile);
  if (auto made = fs::mkdirAll(dir, 0700); !made) return made.error();
  auto tmp = fs::createTemp(dir, ".language-");
  if (!tmp) return tmp.error();
  RemoveOnExit cleanup{tmp->path()};
  auto written = tmp->writeAll(tag);
  auto closed = tmp->close();
  if (!written) return written.error();
  if (!closed) return closed.error();
  return fs::rename(cleanup.path, languageFile);
}

void writeLanguage(const Config& c, http::ResponseWriter& w, http::Request& r) {
  auto body = http::readBody(r, maxLanguageBytes);
  if (!body || !std::regex_match(*body, languagePattern)) {
    http::error(w, "Invalid language", 400);
    return;
  }
  if (!storeLanguage(c.languageFile, *body)) {
    http::error(w, "Could not save language", 500);
    return;
  }
  w.writeHeader(204);
}

}  // namespace

http::Handler withLocaleFile(http::Handler next, std::string languageFile, std::string systemLanguage) {
  auto c = std::make_shared<const Config>(Config{std::move(next), std::move(languageFile), std::move(systemLanguage)});
  return [c](http::ResponseWriter& w, http::Request& r) {
    if (r.path != localePath) {
      c->next(w, r);
      return;
    }
    w.header().set("Cache-Control", "no-store");
    if (!guardPasses(r)) {
      http::error(w, "Forbidden", 403);
      return;
    }
    if (r.method == "GET") {
      readLanguage(*c, w);
    } else if (r.method == "POST") {
      writeLanguage(*c, w, r);
    } else {
      w.header().set("Allow", "GET, POST");
      http::error(w, "Method not allowed", 405);
    }
  };
}

http::Handler WithLocale(http::Handler next, std::string systemLanguage) {
  auto configDir = fs::userConfigDir();
  if (!configDir) return next;
  return withLocaleFile(std::move(next), dz::path::join({*configDir, "Tavrin", "OfflineDocs", "language"}),
                        std::move(systemLanguage));
}

}  // namespace docprefs
