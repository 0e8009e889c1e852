// The endpoint behind a real server on 127.0.0.1, driven by a raw socket client so that the Host,
// Origin and body bytes are exactly those of each case.
#include "internal/docprefs/locale.hpp"

#include "internal/platform/http/server.hpp"
#include "tests/support/temp_dir.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace http = dz::http;

// One parsed reply. Status 0 means that no usable reply arrived, so a failed connection shows up
// as a status mismatch in the test. A header sent twice keeps its last value.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  // An absent header and an empty one both give ""; tests that care about absence use has().
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, which a plain char above 0x7f can be,
  // hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Sends one request on a fresh connection and reads one reply, all within a few seconds.
Reply exchange(int port, const std::string& raw, bool isHead = false) {
  Reply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return reply;
  // The limit holds for each send or recv call: a silent server makes recv fail after five seconds
  // instead of hanging the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string in;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(raw.size())) {
    // Appends the next received bytes to `in`; false means the peer closed, an error occurred or
    // the timeout ran out.
    auto fill = [&] {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t headEnd;
    // The head may arrive in pieces, so the search is repeated after every read. If the stream
    // ends first, headEnd stays npos and the reply keeps status 0.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos && fill()) {
    }
    if (headEnd != std::string::npos) {
      std::istringstream head(in.substr(0, headEnd));
      std::string line;
      std::getline(head, line);
      // In "HTTP/1.1 200 OK" the code takes positions 9 to 11, so the line must have at least 12
      // characters.
      if (line.size() >= 12) reply.status = std::stoi(line.substr(9, 3));
      while (std::getline(head, line)) {
        // getline splits at the line feed and leaves the carriage return of each CRLF on the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // For a value of nothing but spaces the search gives npos, and erasing up to npos leaves
        // the empty string.
        value.erase(0, value.find_first_not_of(' '));
        reply.headers[lower(line.substr(0, colon))] = value;
      }
      // The last read may have brought body bytes along with the head; they start after the four
      // bytes of the blank line.
      std::string rest = in.substr(headEnd + 4);
      // These replies end with their head even if they declare a length. Waiting for a body on a
      // connection kept open would last until the timeout.
      if (isHead || reply.status == 204 || reply.status == 304) {
        // no body
      } else if (reply.has("content-length")) {
        std::size_t want = std::stoul(reply.header("content-length"));
        while (rest.size() < want) {
          // fill() grows `in`, so the old size marks where the new bytes begin, and only those are
          // added to `rest`.
          std::size_t before = in.size();
          if (!fill()) break;
          rest += in.substr(before);
        }
        // If the stream ended early this is the shorter part that came, which then fails the
        // comparison in the test.
        reply.body = rest.substr(0, want);
      } else if (lower(reply.header("transfer-encoding")) == "chunked") {
        // Each round takes one chunk off the front of `rest`. For "5\r\nsite\n\r\n" eol is 1 and
        // size is 5: the loop waits for 1+2+5+2 = 10 bytes, takes five from position 3 and erases
        // all ten.
        for (;;) {
          std::size_t eol;
          while ((eol = rest.find("\r\n")) == std::string::npos) {
            std::size_t before = in.size();
            if (!fill()) return reply;
            rest += in.substr(before);
          }
          // Chunk sizes are hexadecimal: "10" means 16 bytes.
          std::size_t size = std::stoul(rest.substr(0, eol), nullptr, 16);
          while (rest.size() < eol + 2 + size + 2) {
            std::size_t before = in.size();
            if (!fill()) return reply;
            rest += in.substr(before);
          }
          // The chunk of size zero ends the body. The wait above has already covered its closing
          // CRLF, so "0\r\n\r\n" is complete here.
          if (size == 0) break;
          reply.body += rest.substr(eol + 2, size);
          rest.erase(0, eol + 2 + size + 2);
        }
      } else {
        while (fill()) {
        }
        reply.body = rest;
      }
    }
  }
  ::close(fd);
  return reply;
}

// A missing file reads as "", the same as an empty one.
std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Permission bits including set-id and sticky. A failed stat gives 0, which matches none of the
// modes the tests expect.
mode_t permissions(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Gives each test its own temporary directory and a real server on its own port, run by a second
// thread. The language file and its directories do not exist at the start, so a test begins with
// no stored choice.
class LocaleServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask shapes the mode of new files and belongs to the whole process. It is fixed here so
    // that the mode checks do not depend on the caller's, and put back in TearDown.
    oldMask_ = ::umask(022);

    // Stands for the wrapped site. X-Site marks a reply as coming from it and repeats the path it
    // was given, so its absence shows that the endpoint answered.
    http::Handler site = [](http::ResponseWriter& w, http::Request& r) {
      w.header().set("X-Site", r.path);
      (void)w.write("site\n");
    };
    // Port 0 lets the system pick a free port, which is then read back from the address after its
    // last colon.
    auto listener = http::Listener::listen("127.0.0.1:0");
    // A failure here leaves SetUp with no server and no thread. TearDown still runs, which is why
    // it checks both.
    ASSERT_TRUE(listener) << listener.error().message();
    std::string addr = listener->address();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    hostPort_ = "127.0.0.1:" + std::to_string(port_);
    http::ServerConfig config;
    config.handler = docprefs::withLocaleFile(site, file_, "en-US");
    server_ = std::make_unique<http::Server>(std::move(config));
    // The listener is moved into the thread's closure, and moving it on into serve changes that
    // closure, hence `mutable`.
    serving_ = std::thread([this, l = std::move(*listener)]() mutable { (void)server_->serve(std::move(l)); });
  }

  void TearDown() override {
    // The thread is inside serve, so the server is closed first and the thread joined afterwards.
    // It has to be joined before the fixture goes away: destroying a joinable std::thread
    // terminates the process.
    if (server_) server_->close();
    if (serving_.joinable()) serving_.join();
    ::umask(oldMask_);
  }

  // One request; by default a read that passes every guard.
  struct Send {
    std::string method = "GET";
    std::string target{docprefs::localePath};
    std::optional<std::string> host;  // default: 127.0.0.1:<port>
    std::vector<std::string> headers = {"X-Tavrin-Docs: language"};
    std::optional<std::string> body;  // sent with Content-Length when set

    // The with... calls return a reference to the same object, so a chain on a temporary has to be
    // copied or used within the same full expression, as the tests do.
    Send& withMethod(std::string m) {
      method = std::move(m);
      return *this;
    }
    Send& withTarget(std::string t) {
      target = std::move(t);
      return *this;
    }
    Send& withHost(std::string h) {
      host = std::move(h);
      return *this;
    }
    Send& withHeaders(std::vector<std::string> h) {
      headers = std::move(h);
      return *this;
    }
    Send& withBody(std::string b) {
      body = std::move(b);
      return *this;
    }
  };

  // Builds the request text without checking or correcting it, so malformed hosts and headers go
  // out as given. An empty body still sends "Content-Length: 0"; an unset one sends no length at
  // all.
  Reply send(const Send& s) const {
    std::string raw = s.method + " " + s.target + " HTTP/1.1\r\nHost: " + s.host.value_or(hostPort_) + "\r\n";
    for (const auto& h : s.headers) raw += h + "\r\n";
    if (s.body) raw += "Content-Length: " + std::to_string(s.body->size()) + "\r\n";
    raw += "\r\n";
    if (s.body) raw += *s.body;
    return exchange(port_, raw, s.method == "HEAD");
  }

  // A write that passes every guard.
  Reply post(const std::string& body) const {
    return send(Send()
                    .withMethod("POST")
                    .withHeaders({"X-Tavrin-Docs: language", "Origin: http://" + hostPort_})
                    .withBody(body));
  }

  // Names of temporary files that a write left behind. The lock file ".language.lock" stays in the
  // directory by design and does not match, having "." where the prefix has "-". Without the
  // directory the list is empty.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(dir_)) return names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".language-")) names.push_back(name);
    }
    return names;
  }

  mode_t oldMask_ = 0;
  // The paths below are built from one another in declaration order, so this must stay ahead of
  // root_, dir_ and file_.
  dztest::TempDir tmp_{"dz-docprefs-srv-"};
  const std::string root_ = tmp_.path();
  const std::string dir_ = root_ + "/config/Tavrin/OfflineDocs";
  const std::string file_ = dir_ + "/language";
  int port_ = 0;
  std::string hostPort_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

// The body is the message plus the line feed that the error reply appends.
void expectPlainError(const Reply& r, int status, const std::string& message, const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.body, message + "\n") << what;
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
}

// Checks the order of decisions: path, then guard, then method. A PUT that fails the guard
// therefore gets 403, and only one that passes it gets 405.
TEST_F(LocaleServer, GuardsAndMethods) {
  const std::string port = std::to_string(port_);
  const std::string origin = "Origin: http://" + hostPort_;
  struct Case {
    std::string what;
    Send send;
    int status;
  };
  const std::vector<Case> cases = {
      {"read", Send(), 200},
      {"read with an Origin of another host",
       Send().withHeaders({"X-Tavrin-Docs: language", "Origin: http://evil.example"}), 200},
      {"header name in lower case", Send().withHeaders({"x-tavrin-docs: language"}), 200},
      {"Host localhost", Send().withHost("localhost:" + port), 200},
      {"Host [::1]", Send().withHost("[::1]:" + port), 200},
      {"Host ::ffff:127.0.0.1", Send().withHost("[::ffff:127.0.0.1]:" + port), 200},
      {"query string", Send().withTarget(std::string(docprefs::localePath) + "?lang=x"), 200},
      {"percent-encoded path", Send().withTarget("/__tavrin_docs_%6cocale"), 200},
      {"no X-Tavrin-Docs", Send().withHeaders({}), 403},
      {"X-Tavrin-Docs Language", Send().withHeaders({"X-Tavrin-Docs: Language"}), 403},
      {"X-Tavrin-Docs update", Send().withHeaders({"X-Tavrin-Docs: update"}), 403},
      {"first X-Tavrin-Docs update", Send().withHeaders({"X-Tavrin-Docs: update", "X-Tavrin-Docs: language"}), 403},
      {"Host localhost without port", Send().withHost("localhost"), 403},
      {"Host 127.0.0.1 without port", Send().withHost("127.0.0.1"), 403},
      {"Host LOCALHOST", Send().withHost("LOCALHOST:" + port), 403},
      {"Host localhost.", Send().withHost("localhost.:" + port), 403},
      {"Host 127.1", Send().withHost("127.1:" + port), 403},
      {"Host of another machine", Send().withHost("docs.example:" + port), 403},
      {"Host 10.0.0.1", Send().withHost("10.0.0.1:" + port), 403},
      {"write", Send().withMethod("POST").withHeaders({"X-Tavrin-Docs: language", origin}).withBody("en"), 204},
      {"write without Origin", Send().withMethod("POST").withBody("en"), 403},
      {"write with Origin localhost for Host 127.0.0.1",
       Send()
           .withMethod("POST")
           .withHeaders({"X-Tavrin-Docs: language", "Origin: http://localhost:" + port})
           .withBody("en"),
       403},
      {"write with https Origin",
       Send()
           .withMethod("POST")
           .withHeaders({"X-Tavrin-Docs: language", "Origin: https://" + hostPort_})
           .withBody("en"),
       403},
      {"write with Origin ending in a slash",
       Send().withMethod("POST").withHeaders({"X-Tavrin-Docs: language", origin + "/"}).withBody("en"), 403},
      {"write with Origin but X-Tavrin-Docs update",
       Send().withMethod("POST").withHeaders({"X-Tavrin-Docs: update", origin}).withBody("en"), 403},
      {"write from Host localhost with a matching Origin",
       Send()
           .withMethod("POST")
           .withHost("localhost:" + port)
           .withHeaders({"X-Tavrin-Docs: language", "Origin: http://localhost:" + port})
           .withBody("en"),
       204},
      {"HEAD", Send().withMethod("HEAD"), 405},
      {"PUT", Send().withMethod("PUT").withBody("en"), 405},
      {"lower-case get", Send().withMethod("get"), 405},
      {"DELETE", Send().withMethod("DELETE"), 405},
      {"PUT failing the guard", Send().withMethod("PUT").withHeaders({}).withBody("en"), 403},
      {"HEAD failing the guard", Send().withMethod("HEAD").withHost("localhost"), 403},
  };
  for (const auto& c : cases) {
    Reply r = send(c.send);
    EXPECT_EQ(r.status, c.status) << c.what;
    // The endpoint sets this before the guard runs, so refusals carry it as well.
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.what;
    EXPECT_FALSE(r.has("x-site")) << c.what;
    // A reply to HEAD has no body for exchange() to collect, so the body check leaves it out.
    if (c.status == 403 && c.send.method != "HEAD") expectPlainError(r, 403, "Forbidden", c.what);
    if (c.status == 405) {
      EXPECT_EQ(r.header("allow"), "GET, POST") << c.what;
      if (c.send.method != "HEAD") expectPlainError(r, 405, "Method not allowed", c.what);
    } else {
      EXPECT_FALSE(r.has("allow")) << c.what;
    }
    if (c.status == 200) {
      EXPECT_EQ(r.header("content-type"), "application/json") << c.what;
    }
    if (c.status == 204) {
      EXPECT_EQ(r.body, "") << c.what;
    }
  }
}

// A language file that does not exist is no error: the reply is 200 with an empty choice.
TEST_F(LocaleServer, ReadReply) {
  Reply r = send(Send());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"selected\":\"\",\"system\":\"en-US\"}\n");

  std::filesystem::create_directories(dir_);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"fr\n", "fr"},
      {"<&>\"x\"", "\\u003c\\u0026\\u003e\\\"x\\\""},
  };
  for (const auto& [content, selected] : files) {
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the request goes out. The server reads the file again for each request and needs no
    // restart.
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << content;
    r = send(Send());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"selected\":\"" + selected + "\",\"system\":\"en-US\"}\n");
  }
}

// The tag is stored without a line feed and without changing its case, as "EN" shows below.
TEST_F(LocaleServer, WriteStoresTheBytesAsSent) {
  Reply r = post("zh-Hans-CN");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(readAll(file_), "zh-Hans-CN");
  // With umask 022 a file created with the usual 0666 would end up as 0644, so 0600 shows that the
  // write asks for a private file.
  EXPECT_EQ(permissions(file_), 0600u);
  // Every directory the write made has mode 0700.
  for (const std::string& d : {root_ + "/config", root_ + "/config/Tavrin", dir_})
    EXPECT_EQ(permissions(d), 0700u) << d;
  // The temporary file was renamed into place, so none remains.
  EXPECT_TRUE(leftovers().empty());

  r = send(Send());
  EXPECT_EQ(r.body, "{\"selected\":\"zh-Hans-CN\",\"system\":\"en-US\"}\n");

  // A later write replaces the file.
  EXPECT_EQ(post("EN").status, 204);
  EXPECT_EQ(readAll(file_), "EN");
}

TEST_F(LocaleServer, BodyLimitAndPattern) {
  // A known choice is stored first, so that every refusal below can be shown to leave it
  // untouched.
  ASSERT_EQ(post("fr").status, 204);
  // Eight letters plus seven times "-" and seven letters: 8 + 7 * 8 = 64 bytes, exactly the limit.
  // The last subtag has seven letters, so one more "x" still fits the pattern's eight.
  std::string longest = "abcdefgh";
  for (int i = 0; i < 7; ++i) longest += "-abcdefg";
  ASSERT_EQ(longest.size(), 64u);

  // 65 bytes that would match the pattern: only the limit rejects it.
  Reply r = post(longest + "x");
  expectPlainError(r, 400, "Invalid language", "65 bytes");
  EXPECT_EQ(lower(r.header("connection")), "close");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(readAll(file_), "fr");

  // The bounds are tested from outside: one letter where two are needed, nine where eight are
  // allowed, an empty subtag, a digit in the first one. Unlike a read, a write trims nothing, so
  // "en\n" is refused. The explicit length 3 keeps the NUL, at which a plain literal would end.
  const std::vector<std::string> invalid = {"en\n", " en", "en_US", "e",         "abcdefghi",           "en-abcdefghi",
                                            "en-",  "e1",  "",      "en-US\r\n", std::string("en\0", 3)};
  for (const auto& body : invalid) {
    r = post(body);
    expectPlainError(r, 400, "Invalid language", "body \"" + body + "\"");
    EXPECT_EQ(readAll(file_), "fr") << "body \"" << body << "\"";
  }
  EXPECT_TRUE(leftovers().empty());

  // The limit is inclusive: 64 bytes are accepted.
  r = post(longest);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(readAll(file_), longest);
}

// With a directory at the file's path, reading fails with an error other than "does not exist",
// which gives 500 and not an empty choice. A write gets as far as the rename, which cannot replace
// a directory with a file; the temporary file must then be removed again.
TEST_F(LocaleServer, DirectoryInTheFilesPlace) {
  std::filesystem::create_directories(file_);
  Reply r = send(Send());
  expectPlainError(r, 500, "Could not read language", "read");
  EXPECT_EQ(r.header("cache-control"), "no-store");

  r = post("de");
  expectPlainError(r, 500, "Could not save language", "write");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(std::filesystem::is_directory(file_));
}

TEST_F(LocaleServer, WriteFailuresKeepThePreviousFile) {
  // A file where the directory should be: the directory cannot be made.
  std::filesystem::create_directories(root_ + "/config");
  // With a regular file named Tavrin in the path, creating the directories fails before any lock
  // or temporary file is made.
  std::ofstream(root_ + "/config/Tavrin") << "x";
  expectPlainError(post("de"), 500, "Could not save language", "no directory");
  std::filesystem::remove(root_ + "/config/Tavrin");

  // Succeeds once the obstacle is gone, and leaves the choice that the next failure must not
  // disturb.
  ASSERT_EQ(post("fr").status, 204);
  if (::geteuid() != 0) {  // root writes anywhere
    // An unwritable directory: the temporary file cannot be made.
    ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
    // The lock file is there from the write above and can still be opened, so the failure comes at
    // creating the temporary file. The reply is kept and checked only after the mode is restored,
    // so that a failed check cannot leave the directory unwritable for cleanup.
    Reply r = post("de");
    ::chmod(dir_.c_str(), 0700);
    expectPlainError(r, 500, "Could not save language", "unwritable directory");
  }
  EXPECT_EQ(readAll(file_), "fr");
  EXPECT_TRUE(leftovers().empty());
}

// The endpoint compares the whole path exactly: a trailing slash, a longer name or other letter
// case goes to the site, with the path unchanged and no Cache-Control added.
TEST_F(LocaleServer, OtherPathsReachTheSite) {
  for (std::string target :
       {"/__tavrin_docs_locale/", "/__tavrin_docs_locale/x", "/__tavrin_docs_localex", "/__TAVRIN_DOCS_LOCALE", "/"}) {
    Reply r = send(Send().withTarget(target));
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "site\n") << target;
    EXPECT_EQ(r.header("x-site"), target) << target;
    EXPECT_FALSE(r.has("cache-control")) << target;
  }
  // A write to another path reaches the site too and stores nothing.
  Reply r = send(Send()
                     .withMethod("POST")
                     .withTarget("/__tavrin_docs_locale/")
                     .withHeaders({"X-Tavrin-Docs: language", "Origin: http://" + hostPort_})
                     .withBody("de"));
  EXPECT_EQ(r.body, "site\n");
  // The request carried every header the guard asks for, so only its path kept it from being
  // stored.
  EXPECT_FALSE(std::filesystem::exists(file_));
}

}  // namespace
