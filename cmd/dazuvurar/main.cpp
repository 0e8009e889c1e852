// dazuvurar: serves one offline documentation site on the loopback interface.
#include "cmd/dazuvurar/app.hpp"
#include "cmd/dazuvurar/browser_mode.hpp"
#include "cmd/dazuvurar/request_log.hpp"
#include "internal/docsite/handler.hpp"
#include "internal/platform/base/ascii.hpp"
#include "internal/platform/base/io.hpp"
#include "internal/platform/flags/flags.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/mime/mime.hpp"
#include "internal/platform/path/path.hpp"
#include "internal/platform/text/text.hpp"

#ifdef DAZUVURAR_DOCAPP
#include "cmd/dazuvurar/docapp.hpp"
#endif

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dazuvurar {

namespace {

void writeAll(int fd, const std::string& s) { (void)dz::writeAll(fd, s); }

// The word as a POSIX shell reads it back: bare when it holds only safe characters, else in single
// quotes.
std::string shellWord(std::string_view word) {
  bool bare = !word.empty();
  for (char c : word) {
    if (!dz::isDigit(c) && !dz::isAsciiAlpha(c) && std::string_view("_./+-:=@%,").find(c) == std::string_view::npos) {
      bare = false;
    }
  }
  if (bare) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A site folder check that failed. Someone who gave the folder as a plain argument (`dazuvurar
// docs`) rather than with -dir gets a second line that shows the command they meant: the folder they
// named was never looked at.
[[noreturn]] void siteDirFailure(const std::string& message, const dz::flags::FlagSet& flags,
                                 const std::string& program) {
  if (flags.wasSet("dir") || flags.args().empty()) dz::log::fatal(message);
  dz::log::line(message);
  dz::log::fatal("the folder to serve is given with -dir: " + shellWord(program) + " -dir " +
                 shellWord(flags.args().front()));
}

int run(int argc, char** argv, const Startup& startup) {
  const std::string program = argc > 0 ? argv[0] : "dazuvurar";
  dz::flags::FlagSet flags(program);
  std::string* dir = flags.stringFlag("dir", startup.defaultSiteDir, "path to the offline docs build directory");
  std::string* host = flags.stringFlag("host", "127.0.0.1", "host interface to bind");
  std::int64_t* port = flags.intFlag("port", 46173, "TCP port to listen on");
  bool* open = flags.boolFlag("open", true, "automatically open the system browser");
  std::string* index = flags.stringFlag("index", "index.html", "entry file to use when falling back");
  bool* version = flags.boolFlag("version", false, "print version and exit");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  dz::flags::ParseResult parsed = flags.parse(args);
  if (parsed.outcome == dz::flags::Outcome::help) {
    writeAll(2, flags.usage());
    return 0;
  }
  if (parsed.outcome == dz::flags::Outcome::error) {
    writeAll(2, parsed.message + "\n" + flags.usage());
    return 2;
  }

  if (*version) {
    writeAll(1, buildVersion + "\n");
    return 0;
  }

  auto siteDir = dz::fs::absolute(*dir);
  if (!siteDir) dz::log::fatal("failed to resolve directory: " + siteDir.error().message());
  auto info = dz::fs::stat(*siteDir);
  if (!info) {
    siteDirFailure("cannot stat directory " + dz::text::quote(*siteDir) + ": " + info.error().message(), flags, program);
  }
  if (!info->isDir()) siteDirFailure(dz::text::quote(*siteDir) + " is not a directory", flags, program);
  std::string entry = dz::path::join({*siteDir, *index});
  if (auto e = dz::fs::stat(entry); !e) {
    dz::log::fatal("entry file " + dz::text::quote(entry) + " not found: " + e.error().message());
  }

  auto site = docsite::openDirectoryView(*siteDir, *index);
  if (!site) dz::log::fatal("cannot open directory " + dz::text::quote(*siteDir) + ": " + site.error().message());
  const bool inWindow = startup.windowRunner && *open;

  // The whole handler chain is built before the server: the media types are read once, here.
  auto types = std::make_shared<const dz::mime::TypeTable>(dz::mime::systemTypes());
  dz::http::Handler handler = logRequests(docsite::siteHandler(std::move(*site), types));
#ifdef DAZUVURAR_DOCAPP
  handler = applicationLayers(std::move(handler), startup, *dir, *index, inWindow, types);
#endif

  dz::http::ServerConfig config;
  config.address = listenAddress(*host, *port);
  config.handler = std::move(handler);
  dz::http::Server server(std::move(config));

  if (inWindow) {
    startup.windowRunner(server);
  } else {
    runBrowserMode(server, *host, *port, *open, *siteDir);
  }
  // The process ends here whatever other tasks still run (the launch notice, connections still
  // being closed): the server is not torn down under them. The log lines its loops have gathered
  // go out first.
  dz::log::writeGathered();
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace
}  // namespace dazuvurar

int main(int argc, char** argv) {
#ifdef DAZUVURAR_DOCAPP
  const dazuvurar::Startup startup = dazuvurar::applicationStartup(argc > 0 ? argv[0] : "", dazuvurar::builtProduct());
#else
  const dazuvurar::Startup startup;
#endif
  int status = dazuvurar::run(argc, argv, startup);
  // The process ends here whatever other tasks still run (the launch notice, connections).
  dz::log::writeGathered();
  std::fflush(nullptr);
  _exit(status);
}
