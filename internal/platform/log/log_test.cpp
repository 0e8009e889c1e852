#include "internal/platform/log/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sends the logger to a fresh temporary file for one test.
class LogToFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkstemp() puts the chosen name over the X's.
    char name[] = "/tmp/dz-log-test-XXXXXX";
    fd_ = ::mkstemp(name);
    ASSERT_GE(fd_, 0);
    path_ = name;
    previous_ = dz::log::setOutput(fd_);
  }
  void TearDown() override {
    // Restored before the close, so the logger never holds a closed descriptor.
    dz::log::setOutput(previous_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string contents() const {
    // Opened anew by path, so reading does not move the write position of `fd_`.
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  int fd_ = -1;
  int previous_ = -1;
  std::string path_;
};

// The logger's stamp without its trailing space, in local time as well.
std::string stampOf(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

TEST_F(LogToFile, LinePrefixesLocalDateAndTime) {
  const std::time_t before = std::time(nullptr);
  dz::log::line("GET /guide/intro 200 1.52ms");
  // An empty message still gives a line: the stamp, its space and the newline.
  dz::log::line("");
  const std::time_t after = std::time(nullptr);

  const std::string out = contents();
  std::smatch m;
  const std::regex form(
      "(\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}) GET /guide/intro 200 1\\.52ms\n"
      "(\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}) \n");
  ASSERT_TRUE(std::regex_match(out, m, form)) << out;
  // The stamp is the local time of the call, whichever second it fell in.
  EXPECT_TRUE(m[1] == stampOf(before) || m[1] == stampOf(after)) << m[1];
}

TEST_F(LogToFile, PartsMakeOneLine) {
  // The empty part must leave no trace, not even a second space.
  dz::log::line({"GET", " ", "/guide", "", " ", "200"});
  // More parts than one write takes at once are joined first: still one whole line.
  dz::log::line({"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b", "c", "d", "e", "f", "g"});
  const std::regex form("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} GET /guide 200\n"
                        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} 0123456789abcdefg\n");
  EXPECT_TRUE(std::regex_match(contents(), form)) << contents();
}

TEST_F(LogToFile, ConcurrentLinesStayWhole) {
  // Long lines and many threads make a line written in pieces likely to be seen as mixed.
  const std::string payload(4000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop changes it; `payload` can be a reference because the threads
    // are joined before it goes away.
    threads.emplace_back([&payload, t] {
      for (int i = 0; i < 50; ++i) dz::log::line(std::to_string(t) + payload + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream in(contents());
  std::string l;
  int count = 0;
  while (std::getline(in, l)) {
    ++count;
    // 20 bytes of prefix, one digit, 4000 x's and one digit make 4022. The thread number stays one
    // digit as `t` is below 8.
    ASSERT_EQ(l.size(), 20u + 1 + payload.size() + 1) << "line " << count;
    // Index 20 is the first byte after the prefix; equal digits at both ends show that one call
    // wrote the whole line.
    EXPECT_EQ(l[20], l.back());
    EXPECT_EQ(l.substr(21, payload.size()), payload);
  }
  EXPECT_EQ(count, 8 * 50);
}

// A pipe holds one page here: every line longer than that goes in pieces, and a line of another
// thread must not land between them, whatever the lengths of the lines.
TEST(LogToPipe, ConcurrentLongAndShortLinesStayWhole) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  const int previous = dz::log::setOutput(p[1]);
  std::string out;
  std::thread reader([&] {
    char buf[1024];  // a slow reader: the writers find the pipe full
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Every other thread writes paths of 8000 bytes, the rest short ones.
      const std::string message = "GET /" + std::string(t % 2 ? 8000 : 20, static_cast<char>('a' + t)) + " 200 1ms";
      for (int i = 0; i < 50; ++i) dz::log::line(message);
    });
  }
  for (auto& th : threads) th.join();
  dz::log::setOutput(previous);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);

  std::istringstream in(out);
  std::string l;
  int count = 0;
  const std::regex form("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} GET /([a-h])\\1* 200 1ms");
  while (std::getline(in, l)) {
    ++count;
    ASSERT_TRUE(std::regex_match(l, form)) << "line " << count << " is not one whole line: " << l.substr(0, 80) << "...";
  }
  EXPECT_EQ(count, 8 * 50);
}

// Strips the "YYYY/MM/DD HH:MM:SS " prefix of every line.
std::string bodies(const std::string& text) {
  std::istringstream in(text);
  std::string out, l;
  while (std::getline(in, l)) out += (l.size() >= 20 ? l.substr(20) : "?" + l) + "\n";
  return out;
}

TEST_F(LogToFile, GatheredLinesWaitForTheFlushInTheirOrderAndOthersDoNot) {
  dz::log::Batch batch;
  dz::log::line("before");
  const std::string lengthy(5000, 'x');
  {
    dz::log::Gathering gathering(batch);
    dz::log::requestLine({"one"});
    std::thread([] { dz::log::requestLine({"another thread"}); }).join();  // not gathering: written at once
    EXPECT_EQ(bodies(contents()), "before\nanother thread\n");
    // A line too long for one atomic write goes out at once, after the lines gathered before it.
    dz::log::requestLine({lengthy});
    dz::log::requestLine({"two"});
    EXPECT_EQ(bodies(contents()), "before\nanother thread\none\n" + lengthy + "\n");
    // A message that is not a request's line goes out at once too, after the lines gathered before it.
    dz::log::line("failed");
    EXPECT_EQ(bodies(contents()), "before\nanother thread\none\n" + lengthy + "\ntwo\nfailed\n");
    dz::log::requestLine({"three"});
    batch.flush();
    EXPECT_EQ(bodies(contents()), "before\nanother thread\none\n" + lengthy + "\ntwo\nfailed\nthree\n");
    dz::log::requestLine({"four"});
  }
  // Ending the gathering writes what is left; the thread logs at once again.
  dz::log::requestLine({"after"});
  EXPECT_EQ(bodies(contents()), "before\nanother thread\none\n" + lengthy + "\ntwo\nfailed\nthree\nfour\nafter\n");
}

// Message boundaries show each write: every one holds whole lines only, at most PIPE_BUF bytes.
TEST(LogBatch, WritesWholeLinesOfAtMostPipeBufAtATime) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  const int previous = dz::log::setOutput(sv[1]);
  std::string want;
  {
    dz::log::Batch batch;
    dz::log::Gathering gathering(batch);
    for (int i = 0; i < 300; ++i) {
      const std::string message = "GET /" + std::string(static_cast<std::size_t>(i % 97), 'p') + " " + std::to_string(i);
      dz::log::requestLine({message});
      want += message + "\n";
    }
  }
  dz::log::setOutput(previous);
  ::shutdown(sv[1], SHUT_WR);
  std::string got;
  int writes = 0;
  char buf[2 * PIPE_BUF];
  for (ssize_t n; (n = ::recv(sv[0], buf, sizeof buf, 0)) > 0;) {
    ++writes;
    EXPECT_LE(static_cast<std::size_t>(n), static_cast<std::size_t>(PIPE_BUF));
    EXPECT_EQ(buf[n - 1], '\n') << "write " << writes << " ends inside a line";
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(sv[0]);
  ::close(sv[1]);
  EXPECT_EQ(bodies(got), want);
  EXPECT_GT(writes, 1);
  EXPECT_LT(writes, 300 / 4);
}

// Before the process ends without unwinding, the lines of every batch go out, whichever thread
// gathered them.
TEST_F(LogToFile, WriteGatheredWritesEveryBatch) {
  dz::log::Batch first, second;
  std::promise<void> gathered1, gathered2, release;
  std::shared_future<void> released = release.get_future().share();
  auto gatherer = [&released](dz::log::Batch& b, std::promise<void>& done, const char* message) {
    dz::log::Gathering gathering(b);
    dz::log::requestLine({message});
    done.set_value();
    released.wait();
  };
  std::thread a(gatherer, std::ref(first), std::ref(gathered1), "from a");
  std::thread b(gatherer, std::ref(second), std::ref(gathered2), "from b");
  gathered1.get_future().wait();
  gathered2.get_future().wait();
  EXPECT_EQ(contents(), "");
  dz::log::writeGathered();
  const std::string out = bodies(contents());
  EXPECT_TRUE(out == "from a\nfrom b\n" || out == "from b\nfrom a\n") << out;
  release.set_value();
  a.join();
  b.join();
  EXPECT_EQ(bodies(contents()), out);  // nothing twice
}

TEST(LogFatal, WritesTheGatheredLinesFirst) {
  EXPECT_EXIT(
      {
        dz::log::Batch batch;
        dz::log::Gathering gathering(batch);
        dz::log::requestLine({"GET / 200 1ms"});
        dz::log::fatal("boom");
      },
      ::testing::ExitedWithCode(1), "^[0-9/: ]{20}GET / 200 1ms\n[0-9/: ]{20}boom\n$");
}

TEST(LogFatal, LogsThenExitsWithOne) {
  // EXPECT_EXIT runs the call in a child process and matches its standard error. The ^ and $ rule
  // out further output around the line.
  EXPECT_EXIT(dz::log::fatal("failed to resolve directory: boom"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} failed to resolve directory: boom\n$");
}

TEST(LogOutput, SetOutputReturnsPrevious) {
  // Nothing is logged while 7 is set, so it need not be an open descriptor.
  const int first = dz::log::setOutput(7);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(dz::log::setOutput(first), 7);
}

}  // namespace
