/*
 * Runs the HTTPS client end to end against a local update server. The fixture clears proxy
 * settings, writes two files into a temporary folder, starts the server on it and names the
 * server's CA file in SSL_CERT_FILE; this has to come before a test makes its Client, which takes
 * its trust settings at construction. Tests script the server's misbehaviour as JSON keyed by
 * resource name, then check status, body, error text and kind. Some also check elapsed time or the
 * server's request log, the latter to show which requests were or were not sent.
 */
#include "internal/platform/httpclient/client.hpp"

#include "tests/support/closed_port.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace dz::httpclient {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The same seed gives the same bytes on every run, so a failure can be repeated. Each byte is the
// low eight bits of one generator step, so zeros and newlines occur and the data is not text.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// What draining a response gave. Both data and err can be set: bytes that came before a failure
// are kept.
struct Body {
  std::string data;
  std::size_t reads = 0;  // reads that returned bytes
  std::optional<Error> err;
};

// Reads until the body ends (a read of 0) or fails; neither of those final calls counts in
// `reads`.
Body readAll(Response& r, std::size_t bufSize = 64 * 1024) {
  Body b;
  std::vector<char> buf(bufSize);
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    if (!n) {
      b.err = n.error();
      return b;
    }
    if (*n == 0) return b;
    EXPECT_LE(*n, buf.size());
    b.data.append(buf.data(), *n);
    ++b.reads;
  }
}

class ClientTest : public ::testing::Test {
 protected:
  static constexpr std::size_t packageSize = 1 << 20;

  void SetUp() override {
    // Proxy variables inherited from the machine would divert the loopback requests, and an
    // inherited SSL_CERT_DIR could add trust the tests do not expect. HTTP_PROXY in capitals is
    // not listed because libcurl ignores that spelling.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
                          "SSL_CERT_DIR"}) {
      env_.unset(v);
    }
    package_ = randomBytes(packageSize, 1);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the server starts.
    std::ofstream(root_ + "/pkg.bin", std::ios::binary) << package_;
    std::ofstream(root_ + "/small.txt", std::ios::binary) << "small file\n";
    server_.emplace(root_);
    env_.set("SSL_CERT_FILE", server_->caFile());
  }
  void TearDown() override { server_.reset(); }

  // The name is appended as it is, so the base URL has to end in a slash.
  std::string url(const std::string& name) const { return server_->baseUrl() + name; }
  // How many requests for `name` the server has seen.
  int requestsFor(const std::string& name) {
    std::string log = server_->requests();
    // The closing quote makes this an exact match: a request for pkg.bin.stalled does not count as
    // one for pkg.bin. The needle also depends on the log's spacing after the colon.
    std::string needle = "\"path\": \"/offline-docs/resources/v1/" + name + "\"";
    int count = 0;
    for (std::size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++count;
    return count;
  }

  dztest::ScopedEnv env_;
  dztest::TempDir tmp_{"dz-httpclient-test-"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::string root_ = tmp_.path();
  std::string package_;
  std::optional<dztest::UpdateServer> server_;
};

TEST_F(ClientTest, StreamsA200BodyAndSendsOnlyLibcurlDefaults) {
  Client client;
  auto r = client.get(Context(), url("pkg.bin"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->header("content-length"), std::to_string(packageSize));
  EXPECT_EQ(r->header("CONTENT-TYPE"), "application/octet-stream");
  EXPECT_EQ(r->header("X-Missing"), std::nullopt);
  // With a 1000-byte buffer the 1,048,576 bytes need at least 1049 reads, so data has to be
  // carried over correctly between calls.
  Body b = readAll(*r, 1000);
  EXPECT_FALSE(b.err);
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
  EXPECT_TRUE(b.data == package_);
  char c;
  auto again = r->read(&c, 1);
  EXPECT_TRUE(again && *again == 0);

  std::string log = server_->requests();
  // Host must open the header list, and the doubled bracket in the next check means Accept must
  // close it.
  EXPECT_NE(log.find(R"("headers": [["Host", "127.0.0.1:)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(["Accept", "*/*"]])"), std::string::npos) << log;
  EXPECT_EQ(log.find("User-Agent"), std::string::npos) << log;
  EXPECT_EQ(log.find("Cookie"), std::string::npos) << log;
}

TEST_F(ClientTest, OtherStatusesAreRepliesAndRedirectsAreNotFollowed) {
  // The redirect points at a file that exists, so following it would succeed and show up as status
  // 200 with another body.
  server_->setFaults(R"({"broken": {"status": 500},
                         "moved": {"redirect": ")" + url("small.txt") + R"("}})");
  Client client;
  struct Case {
    const char* name;
    int status;
    const char* body;
  };
  for (const Case& c : {Case{"missing", 404, "404 page not found\n"}, Case{"broken", 500, "status 500\n"},
                        Case{"moved", 302, "status 302\n"}}) {
    auto r = client.get(Context(), url(c.name));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status(), c.status) << c.name;
    Body b = readAll(*r);
    EXPECT_FALSE(b.err) << c.name;
    EXPECT_EQ(b.data, c.body) << c.name;
  }
  auto moved = client.get(Context(), url("moved"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->header("Location"), url("small.txt"));
  EXPECT_EQ(requestsFor("small.txt"), 0);
}

TEST_F(ClientTest, TrustComesFromTheSystemStorePlusSslCertFileOrDir) {
  {
    dztest::ScopedEnv env;
    env.unset("SSL_CERT_FILE");
    Client client;
    auto r = client.get(Context(), url("small.txt"));
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(r.error().message().rfind("Get \"" + url("small.txt") + "\": ", 0), 0) << r.error().message();
    EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().kind(), ErrorKind::untrusted);
  }
  {
    dztest::ScopedEnv env;
    env.unset("SSL_CERT_FILE");
    // The folder alone has to supply the trust here, as the file variable is unset.
    env.set("SSL_CERT_DIR", server_->caDir());
    Client client;
    auto r = client.get(Context(), url("small.txt"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status(), 200);
  }
  // A missing extra file adds nothing and takes nothing away.
  dztest::ScopedEnv env;
  env.set("SSL_CERT_FILE", root_ + "/no-such-ca.pem");
  auto r = Client().get(Context(), url("small.txt"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
}

TEST_F(ClientTest, ContextEndsAStalledRequest) {
  // "stalled" sends 100 of its 1000 bytes and then goes quiet; "silent" holds back the whole
  // reply. The client keeps its default stall limit of 60 seconds, so the contexts below end these
  // requests long before it could.
  server_->setFaults(R"({"stalled": {"stall": true, "stall_after": 100, "body": ")" + std::string(1000, 'b') + R"("},
                         "silent": {"delay": 30}})");
  Client client;
  // Deadline while the body stalls: the bytes that came are read, then the deadline ends it. The
  // deadline leaves a loaded machine room for the handshake and the headers.
  {
    auto ctx = Context::withTimeout(Context(), 2s);
    auto start = Clock::now();
    auto r = client.get(ctx, url("stalled"));
    ASSERT_TRUE(r) << r.error().message();
    Body b = readAll(*r);
    auto took = Clock::now() - start;
    EXPECT_EQ(b.data, std::string(100, 'b'));
    ASSERT_TRUE(b.err);
    EXPECT_EQ(b.err->message(), "Get \"" + url("stalled") + "\": context deadline exceeded");
    EXPECT_EQ(b.err->kind(), ErrorKind::deadline);
    // The clock starts just after the deadline is set, so slightly less than 2 seconds may be
    // measured.
    EXPECT_GE(took, 1950ms);
    EXPECT_LT(took, 5s);
  }
  // Deadline before the headers.
  {
    auto start = Clock::now();
    auto r = client.get(Context::withTimeout(Context(), 300ms), url("silent"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"" + url("silent") + "\": context deadline exceeded");
    EXPECT_LT(Clock::now() - start, 3s);
  }
  // Cancelled from another thread during the body read.
  {
    auto ctx = Context::withCancel(Context());
    auto r = client.get(ctx, url("stalled"));
    ASSERT_TRUE(r) << r.error().message();
    auto start = Clock::now();
    // The thread holds its own copy of the context; cancelling that copy must end the request made
    // with the other one.
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(200ms);
      ctx.cancel();
    });
    Body b = readAll(*r);
    // Joined before the next ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable terminates the process.
    canceller.join();
    ASSERT_TRUE(b.err);
    EXPECT_EQ(b.err->message(), "Get \"" + url("stalled") + "\": context canceled");
    EXPECT_EQ(b.err->kind(), ErrorKind::canceled);
    EXPECT_LT(Clock::now() - start, 3s);
    // The error sticks.
    char c;
    auto again = r->read(&c, 1);
    EXPECT_TRUE(!again && again.error().kind() == ErrorKind::canceled);
  }
  // An ended context fails at once, without a request.
  server_->clearRequests();
  auto done = Context::withCancel(Context());
  done.cancel();
  auto r = client.get(done, url("small.txt"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + url("small.txt") + "\": context canceled");
  EXPECT_EQ(requestsFor("small.txt"), 0);
}

TEST_F(ClientTest, TotalTimeOutFiresInTheMiddleOfABody) {
  // At 20 kB/s the package would take almost a minute.
  server_->setFault("pkg.bin", R"({"throttle": 20000})");
  // About 20,000 of the 1,048,576 bytes arrive within this second. That is well above the default
  // low rate, so the total time-out is what ends the body.
  Client client(ClientConfig{.timeout = 1s});
  auto start = Clock::now();
  auto r = client.get(Context(), url("pkg.bin"));
  ASSERT_TRUE(r) << r.error().message();
  Body b = readAll(*r);
  auto took = Clock::now() - start;
  ASSERT_TRUE(b.err);
  EXPECT_GT(b.data.size(), 0u);
  EXPECT_LT(b.data.size(), packageSize);
  EXPECT_EQ(b.err->message().rfind("Get \"" + url("pkg.bin") + "\": ", 0), 0) << b.err->message();
  // The client's own time-out says "timed out", while an expired context says "context deadline
  // exceeded"; both have kind deadline.
  EXPECT_NE(b.err->message().find("timed out"), std::string::npos) << b.err->message();
  EXPECT_EQ(b.err->kind(), ErrorKind::deadline);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
}

// A body that trickles below the low rate is a stall, however regularly bytes come; one above it
// is read whole. The window is short here; the rates lie far apart, so a loaded machine tells
// them apart too.
TEST_F(ClientTest, ABodyBelowTheLowRateStalls) {
  // At 200 bytes a second "drip" is ten times below the limit of 2000 and would need 100 seconds.
  // "steady" runs at twenty times the limit and takes about 1.5 seconds, longer than one window.
  server_->setFaults(R"({"drip": {"throttle": 200, "body": ")" + std::string(20000, 'd') + R"("},
                         "steady": {"throttle": 40000, "body": ")" + std::string(60000, 's') + R"("}})");
  Client client(ClientConfig{.stall = 1s, .lowRate = 2000});
  auto r = client.get(Context(), url("drip"));
  ASSERT_TRUE(r) << r.error().message();
  Body b = readAll(*r);
  ASSERT_TRUE(b.err);
  EXPECT_EQ(b.err->kind(), ErrorKind::stalled);
  EXPECT_EQ(b.err->message().rfind("Get \"" + url("drip") + "\": stalled: ", 0), 0u) << b.err->message();
  EXPECT_NE(b.err->message().find(" bytes in 1s"), std::string::npos) << b.err->message();
  EXPECT_LT(b.data.size(), 20000u);

  auto steady = client.get(Context(), url("steady"));
  ASSERT_TRUE(steady) << steady.error().message();
  Body whole = readAll(*steady);
  // The streamed message is evaluated only when the check fails, so err is not dereferenced while
  // empty.
  EXPECT_FALSE(whole.err) << whole.err->message();
  EXPECT_EQ(whole.data, std::string(60000, 's'));
}

TEST_F(ClientTest, BodyShapes) {
  server_->setFaults(R"({"throttled.txt": {"body": ")" + std::string(6000, 'a') + R"(", "throttle": 20000},
                         "short": {"body": "0123456789", "short": 4},
                         "long": {"body": "0123456789", "extra": 5},
                         "unsized": {"body": "until the end", "no_length": true}})");
  Client client;
  struct Case {
    const char* name;
    std::string want;
    bool fails;
  };
  // "short" expects both outcomes: the four bytes that arrived are delivered, and then the read
  // fails instead of reporting the end.
  const Case cases[] = {
      {"throttled.txt", std::string(6000, 'a'), false},
      {"short", "0123", true},
      {"long", "0123456789xxxxx", false},
      {"unsized", "until the end", false},
  };
  for (const auto& c : cases) {
    auto r = client.get(Context(), url(c.name));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    Body b = readAll(*r);
    EXPECT_EQ(b.data, c.want) << c.name;
    EXPECT_EQ(b.err.has_value(), c.fails) << c.name << ": " << (b.err ? b.err->message() : "");
    if (std::string(c.name) == "throttled.txt") {
      // The 64 KiB buffer could hold all 6000 bytes, which take about 0.3 seconds to send, so
      // several reads show that data is handed over as it arrives.
      EXPECT_GE(b.reads, 3u) << "came in one piece";
    }
  }
}

TEST_F(ClientTest, OneClientServesManyThreadsAndAbandonedResponses) {
  server_->setFault("pkg.bin.stalled", R"({"stall": true, "stall_after": 10, "body": "0123456789abcdef"})");
  Client client;
  {
    // Dropped in the middle of a stalled body: nothing waits for the server.
    auto r = client.get(Context(), url("pkg.bin.stalled"));
    ASSERT_TRUE(r);
    char buf[10];
    ASSERT_TRUE(r->read(buf, sizeof buf));
  }
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized while they run; each thread writes only its own
  // slot, so no lock is needed.
  std::vector<std::string> got(6);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        auto r = client.get(Context(), url(i % 2 ? "pkg.bin" : "small.txt"));
        if (!r) {
          // The error text takes the body's place, so the comparison after the joins fails and
          // prints it.
          got[i] = r.error().message();
          return;
        }
        Body b = readAll(*r, 7000);
        got[i] = b.err ? b.err->message() : b.data;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i] == (i % 2 ? package_ : "small file\n")) << i << ": " << got[i].substr(0, 200);
  }

  // Closing early aborts the transfer.
  auto r = client.get(Context(), url("pkg.bin"));
  ASSERT_TRUE(r);
  r->close();
  char c;
  // An aborted body must give an error, not 0, or a truncated download would look complete.
  EXPECT_FALSE(r->read(&c, 1));
}

TEST_F(ClientTest, TransportFailuresAndProxiesFromTheEnvironment) {
  const int port = dztest::closedLoopbackPort();
  ASSERT_NE(port, 0);
  std::string dead = "127.0.0.1:" + std::to_string(port);

  auto refused = Client().get(Context(), "https://" + dead + "/latest.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("Get \"https://" + dead + "/latest.json\": ", 0), 0);
  EXPECT_EQ(refused.error().kind(), ErrorKind::unreachable);
  // A name that cannot be resolved (the .invalid domain never is).
  auto unknown = Client().get(Context(), "https://update.invalid/latest.json");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::unreachable) << unknown.error().message();

  // The proxy named by https_proxy is used, unless no_proxy exempts the host.
  dztest::ScopedEnv env;
  env.set("https_proxy", "http://" + dead);
  auto viaProxy = Client().get(Context(), url("small.txt"));
  ASSERT_FALSE(viaProxy);
  // Only the port is searched for. It belongs to the proxy and not to the requested URL, so
  // finding it shows the proxy was tried.
  EXPECT_NE(viaProxy.error().message().find(dead.substr(dead.find(':') + 1)), std::string::npos)
      << viaProxy.error().message();
  // https_proxy still names the dead port, so success now depends on the exemption.
  env.set("no_proxy", "127.0.0.1");
  // The temporary Client is gone once this statement ends, yet the reply is still used below.
  auto direct = Client().get(Context(), url("small.txt"));
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->status(), 200);
}

}  // namespace
}  // namespace dz::httpclient
