/*
 * Checks the language preference endpoint by calling its handlers directly with hand-built
 * requests and a response recorder, without a live server. The fixture supplies an acceptable
 * loopback request and a temporary directory; a test then alters the request, the environment or
 * the stored file and compares the recorded reply and what is on disk. withLocaleFile is given the
 * path of its file, while WithLocale finds it through the user's config directory, so tests of the
 * latter set the environment before building the handler. A body of "site\n" shows that a request
 * reached the wrapped handler.
 */
#include "internal/docprefs/locale.hpp"

#include "internal/platform/fs/fs.hpp"
#include "tests/support/recorder.hpp"

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace http = dz::http;

using EnvVar = dztest::ScopedEnv;

// A connection that hands out a fixed body.
class BodyConnection : public http::Connection {
 public:
  explicit BodyConnection(std::string body) : body_(std::move(body)) {}
  dz::Result<std::size_t> readBody(char* buf, std::size_t n) override {
    // Never more than what is left, so a body longer than the buffer arrives over several calls
    // and the end reads as 0: "de" with n = 1 gives 1, 1, then 0.
    std::size_t k = std::min(n, body_.size() - pos_);
    body_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  dz::Context context() override { return {}; }
  void closeAfterReply() override { closed = true; }
  bool closed = false;

 private:
  std::string body_;
  std::size_t pos_ = 0;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A handler that marks the requests it receives as having passed through.
http::Handler siteHandler() {
  return [](http::ResponseWriter& w, http::Request&) {
    w.header().set("X-Site", "1");
    (void)w.write("site\n");
  };
}

class LocaleUnit : public ::testing::Test {
 protected:
  // A request from a loopback peer that passes every guard.
  static http::Request request(std::string method) {
    http::Request r;
    r.method = std::move(method);
    r.target = r.path = docprefs::localePath;
    r.host = "127.0.0.1:46173";
    r.remoteAddr = "127.0.0.1:50000";
    // The Host header repeats r.host, and Origin names the same host and port; a test that changes
    // one of them has to keep the others in step.
    r.headers.set("Host", r.host);
    r.headers.set("X-Tavrin-Docs", "language");
    r.headers.set("Origin", "http://127.0.0.1:46173");
    return r;
  }

  dztest::TempDir tmp_{"dz-docprefs-"};
  // Initialized from tmp_, so it must stay declared after it.
  const std::string root_ = tmp_.path();
};

TEST(LanguagePattern, MatchesWholeTagsOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"en", true},          {"EN", true},           {"zh-hant-tw", true},   {"zh-Hans-CN", true},
      {"de-1996", true},     {"abcdefgh", true},     {"en-a", true},         {"en-abcdefgh", true},
      {"en\n", false},       {"\nen", false},        {" en", false},         {"en ", false},
      {"en_US", false},      {"e", false},           {"abcdefghi", false},   {"en-abcdefghi", false},
      {"en-", false},        {"-en", false},         {"e1", false},          {"", false},
      {"en--us", false},     {"en-US\n", false},     {"en\nfr", false},      {std::string("en\0", 3), false},
      {"\xc3\xa9n", false},
  };
  // regex_match has to consume the whole string, which is why "en\n" and "en\nfr" fail although
  // they begin with a good tag. The NUL case is built with an explicit length of 3, as a plain
  // literal would end at "en".
  for (const auto& [tag, want] : cases) EXPECT_EQ(std::regex_match(tag, docprefs::languagePattern), want) << tag;
}

// A peer off the loopback interface cannot be produced on a loopback socket, so the guard is checked
// here with a forged peer address.
TEST_F(LocaleUnit, PeerOffLoopbackIsForbiddenForEveryMethod) {
  auto h = docprefs::withLocaleFile(siteHandler(), root_ + "/language", "en");
  for (std::string method : {"GET", "POST", "HEAD", "PUT", "get"}) {
    http::Request r = request(method);
    r.remoteAddr = "10.0.0.5:1234";
    // A well-formed tag, so the refusal comes from the peer address and not from the body.
    BodyConnection conn("de");
    r.connection = &conn;
    http::Recorder w;
    h(w, r);
    EXPECT_EQ(w.status, 403) << method;
    EXPECT_EQ(w.body, "Forbidden\n") << method;
    EXPECT_EQ(w.sentHeader().value("Cache-Control"), "no-store") << method;
    EXPECT_FALSE(w.sentHeader().has("Allow")) << method;
  }
  // Checked after the loop: none of the refused methods, POST included, may have stored "de".
  EXPECT_FALSE(std::filesystem::exists(root_ + "/language"));
}

TEST_F(LocaleUnit, EmptySystemLanguageAndNoFile) {
  auto h = docprefs::withLocaleFile(siteHandler(), root_ + "/language", "");
  http::Request r = request("GET");
  http::Recorder w;
  h(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"selected\":\"\",\"system\":\"\"}\n");
  EXPECT_EQ(w.sentHeader().value("Content-Type"), "application/json");
}

TEST_F(LocaleUnit, SelectedIsTrimmedOfUnicodeSpace) {
  // The literals are split around "fr" because a hex escape takes in every hex digit that follows,
  // and f is one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fr\n", "fr"},
      {" \t fr \r\n", "fr"},
      {"\xc2\xa0" "fr" "\xe3\x80\x80", "fr"},  // no-break space, ideographic space
      {"\xe2\x80\x80" "fr" "\xe2\x80\x8a", "fr"},
      {"\xe2\x80\x8b" "fr", "\xe2\x80\x8b" "fr"},  // zero width space is no white space
      {"\n\n", ""},
  };
  auto h = docprefs::withLocaleFile(siteHandler(), root_ + "/language", "en");
  for (const auto& [content, selected] : cases) {
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the handler runs. One handler serves all the cases, so each request must see the file
    // as it is now.
    std::ofstream(root_ + "/language", std::ios::binary | std::ios::trunc) << content;
    http::Request r = request("GET");
    http::Recorder w;
    h(w, r);
    EXPECT_EQ(w.body, "{\"selected\":\"" + selected + "\",\"system\":\"en\"}\n") << content;
  }
}

TEST_F(LocaleUnit, WithLocaleWithoutHomePassesEverythingThrough) {
  EnvVar home("HOME", nullptr);
  EnvVar config("XDG_CONFIG_HOME", nullptr);
  auto h = docprefs::WithLocale(siteHandler(), "en", "Tavrin/OfflineDocs");
  for (std::string method : {"GET", "POST"}) {
    http::Request r = request(method);
    BodyConnection conn("de");
    r.connection = &conn;
    http::Recorder w;
    h(w, r);
    EXPECT_EQ(w.status, 200) << method;
    EXPECT_EQ(w.body, "site\n") << method;
    // The 403 replies above carry Cache-Control, so its absence shows that the locale code added
    // nothing here.
    EXPECT_FALSE(w.sentHeader().has("Cache-Control")) << method;
  }
}

// Each product keeps its choice in its own folder: a choice stored by one is not read by another.
TEST_F(LocaleUnit, WithLocaleStoresUnderTheProductsFolderOfTheConfigDir) {
  EnvVar home("HOME", root_.c_str());
  EnvVar config("XDG_CONFIG_HOME", (root_ + "/config").c_str());
  // The expected paths are built from this answer, not from root_ + "/config", so the test does
  // not assume which variable decides the directory.
  auto configDir = dz::fs::userConfigDir();
  ASSERT_TRUE(configDir) << configDir.error().message();
  auto sample = docprefs::WithLocale(siteHandler(), "en", "Tavrin/OfflineDocs");
  auto other = docprefs::WithLocale(siteHandler(), "en", "Other/Docs");
  // Building the handler touches nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(*configDir + "/Tavrin"));

  http::Request r = request("POST");
  BodyConnection conn("de-CH");
  r.connection = &conn;
  http::Recorder w;
  sample(w, r);
  EXPECT_EQ(w.status, 204);
  // The tag is stored exactly as sent, with no newline added.
  EXPECT_EQ(readAll(*configDir + "/Tavrin/OfflineDocs/language"), "de-CH");
  http::Recorder read;
  http::Request get = request("GET");
  other(read, get);
  EXPECT_EQ(read.body, "{\"selected\":\"\",\"system\":\"en\"}\n");
  // Reading a choice that was never stored must not create the product's folder.
  EXPECT_FALSE(std::filesystem::exists(*configDir + "/Other"));
}

}  // namespace
