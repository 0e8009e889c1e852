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
  if (!dz::netaddr::isLoopbackRequest(r.remoteAddr, r.host)) return false;
  if (r.headers.value("X-Tavrin-Docs") != "language") return false;
  if (r.method == "POST") {
    auto origin = r.headers.get("Origin");
    if (!origin || *origin != "http://" + r.host) return false;
  }
  return true;
}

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

// Every write holds a shared lock on this file in the language file's directory while its
// temporary file exists; a write that gets the lock exclusively therefore knows that every
// temporary file there was left by a write that died, and removes them.
constexpr std::string_view writeLockName = ".language.lock";
constexpr std::string_view tempPrefix = ".language-";

dz::Result<fs::File> holdForWriting(const std::string& dir) {
  auto lock = fs::openOrCreate(dz::path::join({dir, writeLockName}), 0600);
  if (!lock) return lock.error();
  auto alone = lock->tryLock(fs::LockMode::exclusive);
  if (!alone) return alone.error();
  if (*alone) {
    if (auto entries = fs::readDir(dir)) {
      for (const fs::FileInfo& e : *entries) {
        if (e.isRegular() && e.name.starts_with(tempPrefix)) (void)fs::remove(dz::path::join({dir, e.name}));
      }
    }
  }
  // Turning the exclusive lock into a shared one may let another write clean up in between: it
  // finds no temporary file of this write, which makes none before it has the shared lock.
  if (auto shared = lock->lock(fs::LockMode::shared); !shared) return shared.error();
  return lock;
}

// A temporary file in the same directory, flushed, then renamed into place and the directory
// flushed: readers never see a partial file, and after a power loss the file holds the old or
// the new choice.
dz::Result<void> storeLanguage(const std::string& languageFile, std::string_view tag) {
  const std::string dir = dz::path::dir(languageFile);
  if (auto made = fs::mkdirAll(dir, 0700); !made) return made.error();
  auto held = holdForWriting(dir);
  if (!held) return held.error();
  auto tmp = fs::createTemp(dir, tempPrefix);
  if (!tmp) return tmp.error();
  fs::RemoveOnExit cleanup{tmp->path()};
  auto written = tmp->writeAll(tag);
  if (written) written = tmp->sync();
  auto closed = tmp->close();
  if (!written) return written.error();
  if (!closed) return closed.error();
  if (auto moved = fs::rename(cleanup.path(), languageFile); !moved) return moved;
  cleanup.release();
  // The new choice is in place; a directory that cannot be flushed does not undo that.
  (void)fs::syncDir(dir);
  return {};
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

http::Handler WithLocale(http::Handler next, std::string systemLanguage, const std::string& dataFolder) {
  auto configDir = fs::userConfigDir();
  if (!configDir) return next;
  return withLocaleFile(std::move(next), dz::path::join({*configDir, dataFolder, "language"}), std::move(systemLanguage));
}

}  // namespace docprefs
