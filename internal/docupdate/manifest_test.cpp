// The release manifest: decodeManifest on its own, the same documents fetched by check() from the
// stand-in update server, and the ways the fetch itself fails.
#include "internal/docupdate/test_support.hpp"
#include "internal/docupdate/update.hpp"

#include <gtest/gtest.h>

namespace docupdate {
namespace {

using namespace docupdate::testing;

// Builds release manifests as JSON text and checks what comes back when they are decoded directly
// or fetched from a local server. One table of bodies with expected messages drives both routes,
// so a fetched manifest must give the same outcome as the same bytes passed straight to
// decodeManifest. The fetching tests share one server object, reset before each test, and steer it
// with faults or stored files set before check() is called. They cover the size limit, HTTP
// statuses, deadlines, cancellation, signatures and a refused connection. Error texts are mostly
// compared whole, so a change of wording breaks these tests.
const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A manifest whose members are given as raw JSON value text; an empty text leaves the member out.
struct Doc {
  std::string format = "1";
  // String members carry their own JSON quotes, which lets a case drop them to send a number, or
  // put any other JSON value in their place.
  std::string version = "\"20270101000000\"";
  std::string size = "1048576";
  std::string unpacked = "2097152";
  std::string sha = "\"" + digest + "\"";
  std::string extra = {};  // more members, written first: ",\"a\":1" style without the leading comma

  std::string text() const {
    // Since extra goes in ahead of the standard members, a duplicate placed there is the earlier
    // one. Cases that need a later duplicate cut the closing brace off the finished text and
    // append to it.
    std::string out = "{" + extra;
    auto member = [&](const char* key, const std::string& value) {
      if (value.empty()) return;
      // A size of 1 means that only the brace has been written, so the first member gets no comma.
      // With extra present the size is already larger and a comma follows it, as in
      // {"a":1,"format":1.
      if (out.size() > 1) out += ",";
      out += std::string("\"") + key + "\":" + value;
    };
    member("format", format);
    member("version", version);
    member("size", size);
    member("unpackedSize", unpacked);
    member("sha256", sha);
    return out + "}";
  }
};

// Expected when the text is not acceptable JSON, is longer than 8192 bytes, or gives a known
// member a value of the wrong JSON type.
const char* const invalid = "无效的更新清单";
// Expected when the JSON can be read but a required member is absent or null, or a value lies
// outside what is accepted, such as format 2 or a size of 0.
const char* const unsupported = "不支持的资源清单";

struct Case {
  const char* name;
  // The exact bytes to decode. It is a std::string with its own length, so padding and bytes that
  // are not valid UTF-8 are kept as they are.
  std::string body;
  const char* error;  // "" when the manifest passes
  bool overTheWire = true;  // false for bodies the stand-in cannot send as text
};

std::string padded(std::string s, std::size_t n) {
  // resize would also cut a longer string short. The default manifest is 153 bytes, so here it
  // only adds blanks, which JSON permits after the value; the 8192 and 8193 byte cases therefore
  // differ in length alone.
  s.resize(n, ' ');
  return s;
}

std::vector<Case> manifestCases() {
  // Also the base for cases that append to a manifest: dropping its last character removes the
  // closing brace, so that another member, a stray comma or a comment can follow sha256.
  const std::string good = Doc{}.text();
  std::string nested = "[";
  // Each round opens one more array holding an object with a numeric version, a type that would be
  // refused at the top level. Passing shows that members inside notes are not taken for the
  // manifest's own. The text is 1 + 400 * 15 + 1 + 400 + 1 = 6403 bytes, and the whole manifest
  // 6565, so the nesting is tested without reaching the 8192 byte limit.
  for (int i = 0; i < 400; ++i) nested += "[{\"version\":1},";
  nested += "0";
  for (int i = 0; i < 400; ++i) nested += "]";
  nested += "]";
  // Limits are tested on both sides: size passes at 268435456 (2^28) and fails one above,
  // unpackedSize passes at 2147483648 (2^31), which a signed 32-bit integer cannot hold. Integers
  // are judged as written, so 1.0 and 1e0 are invalid, while -0 reads as 0 and is unsupported.
  // Ranges are judged on the final values: a bad version string is forgiven if a good one follows,
  // but a value of the wrong type is not. Keys match without regard to case, and a long s counts
  // as an s.
  return {
      {"a manifest", good, ""},
      {"white space around it", " \t\r\n" + good + "\n\n", ""},
      {"8192 bytes", padded(good, 8192), ""},
      {"8193 bytes", padded(good, 8193), invalid},
      {"8193 bytes of white space first", std::string(8193 - good.size(), ' ') + good, invalid},
      {"empty", "", invalid},
      {"format 2", Doc{.format = "2"}.text(), unsupported},
      {"format 0", Doc{.format = "0"}.text(), unsupported},
      {"format -0", Doc{.format = "-0"}.text(), unsupported},
      {"format 1.0", Doc{.format = "1.0"}.text(), invalid},
      {"format 1e0", Doc{.format = "1e0"}.text(), invalid},
      {"format as a string", Doc{.format = "\"1\""}.text(), invalid},
      {"format true", Doc{.format = "true"}.text(), invalid},
      {"format missing", Doc{.format = ""}.text(), unsupported},
      {"format null", Doc{.format = "null"}.text(), unsupported},
      {"size 0", Doc{.size = "0"}.text(), unsupported},
      {"size -1", Doc{.size = "-1"}.text(), unsupported},
      {"size 1", Doc{.size = "1"}.text(), ""},
      {"size 268435456", Doc{.size = "268435456"}.text(), ""},
      {"size 268435457", Doc{.size = "268435457"}.text(), unsupported},
      {"size beyond 64 bits", Doc{.size = "9223372036854775808"}.text(), invalid},
      {"size of the lowest integer", Doc{.size = "-9223372036854775808"}.text(), unsupported},
      {"size below 64 bits", Doc{.size = "-9223372036854775809"}.text(), invalid},
      {"size with a leading zero", Doc{.size = "01"}.text(), invalid},
      {"size with a plus", Doc{.size = "+1"}.text(), invalid},
      {"size as an object", Doc{.size = "{}"}.text(), invalid},
      {"size as an array", Doc{.size = "[1]"}.text(), invalid},
      {"unpackedSize 2147483648", Doc{.unpacked = "2147483648"}.text(), ""},
      {"unpackedSize 2147483649", Doc{.unpacked = "2147483649"}.text(), unsupported},
      {"unpackedSize 0", Doc{.unpacked = "0"}.text(), unsupported},
      {"sha256 of 63 digits", Doc{.sha = "\"" + digest.substr(1) + "\""}.text(), unsupported},
      {"sha256 of 65 digits", Doc{.sha = "\"" + digest + "0\""}.text(), unsupported},
      {"sha256 of 66 digits", Doc{.sha = "\"" + digest + "00\""}.text(), unsupported},
      {"sha256 with a g", Doc{.sha = "\"g" + digest.substr(1) + "\""}.text(), unsupported},
      {"sha256 in upper case", Doc{.sha = "\"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\""}.text(), ""},
      {"sha256 as a number", Doc{.sha = "12"}.text(), invalid},
      {"version with separators", Doc{.version = "\"2027-01-01T00:00:00\""}.text(), unsupported},
      {"version of 13 digits", Doc{.version = "\"2027010100000\""}.text(), unsupported},
      {"version with a blank", Doc{.version = "\" 20270101000000\""}.text(), unsupported},
      {"version as a number", Doc{.version = "20270101000000"}.text(), invalid},
      {"version in month 13", Doc{.version = "\"20271301000000\""}.text(), unsupported},
      {"version of nines", Doc{.version = "\"99999999999999\""}.text(), unsupported},
      {"version on 30 February", Doc{.version = "\"20280230120000\""}.text(), unsupported},
      {"version at hour 24", Doc{.version = "\"20270101240000\""}.text(), unsupported},
      {"version far in the future but real", Doc{.version = "\"99991231235959\""}.text(), ""},
      {"epoch", Doc{.extra = "\"epoch\":3"}.text(), ""},
      {"epoch 0", Doc{.extra = "\"Epoch\":0"}.text(), ""},
      {"a negative epoch", Doc{.extra = "\"epoch\":-1"}.text(), unsupported},
      {"epoch as a string", Doc{.extra = "\"epoch\":\"1\""}.text(), invalid},
      {"epoch with a fraction", Doc{.extra = "\"epoch\":1.5"}.text(), invalid},
      {"expires", Doc{.extra = "\"expires\":\"20270301000000\""}.text(), ""},
      {"expires null", Doc{.extra = "\"expires\":null"}.text(), ""},
      {"expires not a date", Doc{.extra = "\"expires\":\"20270230000000\""}.text(), unsupported},
      {"expires empty", Doc{.extra = "\"expires\":\"\""}.text(), unsupported},
      {"expires as a number", Doc{.extra = "\"expires\":20270301000000"}.text(), invalid},
      {"version with an escape", Doc{.version = "\"2027010100000\\u0030\""}.text(), ""},
      {"null", "null", unsupported},
      {"an empty object", "{}", unsupported},
      {"an empty array", "[]", invalid},
      {"a string", "\"x\"", invalid},
      {"a number", "1", invalid},
      {"an object and more text", good + " x", invalid},
      {"two objects", good + good, invalid},
      {"a trailing comma", good.substr(0, good.size() - 1) + ",}", invalid},
      {"a comment", good.substr(0, good.size() - 1) + "/* c */}", invalid},
      {"NaN", Doc{.extra = "\"notes\":NaN"}.text(), invalid},
      {"keys in other cases", Doc{.format = "", .version = "", .size = "", .unpacked = "", .sha = "",
                                  .extra = "\"FORMAT\":1,\"Version\":\"20270101000000\",\"SIZE\":1048576,"
                                           "\"unpackedsize\":2097152,\"SHA256\":\"" + digest + "\""}.text(), ""},
      {"a long s in a key", Doc{.sha = "", .extra = "\"\xc5\xbfha256\":\"" + digest + "\""}.text(), ""},
      {"a key that only looks alike", Doc{.sha = "", .extra = "\"sha_256\":\"" + digest + "\""}.text(), unsupported},
      {"an escaped key", Doc{.version = "", .extra = "\"ver\\u0073ion\":\"20270101000000\""}.text(), ""},
      {"notes and other members", Doc{.extra = "\"notes\":\"new pages\",\"tags\":[1,2.5,true,null,{\"size\":\"x\"}]"}.text(), ""},
      {"deeply nested notes", Doc{.extra = "\"notes\":" + nested}.text(), ""},
      {"huge numbers in notes", Doc{.extra = "\"notes\":[1e400,123456789012345678901234567890]"}.text(), ""},
      {"a value of the wrong type before a good one", Doc{.extra = "\"version\":\"x\",\"size\":\"bad\",\"size\":7"}.text(), invalid},
      {"an earlier duplicate is overwritten", Doc{.extra = "\"version\":\"bad version\",\"sha256\":\"zz\""}.text(), ""},
      {"a later duplicate overwrites", good.substr(0, good.size() - 1) + ",\"size\":0}", unsupported},
      {"a null member leaves the field", good.substr(0, good.size() - 1) + ",\"size\":null}", ""},
      {"a lone surrogate escape in notes", Doc{.extra = "\"notes\":\"\\ud800 \\udc00\""}.text(), ""},
      {"a lone surrogate in the version", Doc{.version = "\"2027010100000\\udfff\""}.text(), unsupported},
      {"a high surrogate before a high one", Doc{.extra = "\"notes\":\"\\udbff\\ud800\\udc00\\\\ud800\""}.text(), ""},
      {"a surrogate escape outside a string", Doc{.extra = "\"notes\":\\ud800"}.text(), invalid},
      {"a surrogate pair in a key", Doc{.extra = "\"\\ud83d\\ude00\":1"}.text(), ""},
      {"invalid UTF-8 in notes", Doc{.extra = "\"notes\":\"\xff\xfe\""}.text(), "", false},
      {"a control character in a string", Doc{.extra = "\"notes\":\"a\tb\""}.text(), invalid},
  };
}

TEST(DecodeManifest, AcceptsOnlyValidManifests) {
  for (const Case& c : manifestCases()) {
    auto rel = decodeManifest(c.body);
    // An empty expected text marks a manifest that must pass; the same convention is used by the
    // other tables.
    if (*c.error == 0) {
      EXPECT_TRUE(rel) << c.name << ": " << rel.error().message();
    } else {
      // ASSERT leaves the test at once, because error() on the next line needs a failed result.
      // The remaining cases are then not run, whereas a failed EXPECT lets the loop go on.
      ASSERT_FALSE(rel) << c.name;
      EXPECT_EQ(rel.error().message(), c.error) << c.name;
    }
  }
}

TEST(DecodeManifest, FillsTheRelease) {
  auto rel = decodeManifest(Doc{}.text());
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->Format, 1);
  EXPECT_EQ(rel->Version, "20270101000000");
  EXPECT_EQ(rel->Size, 1048576);
  EXPECT_EQ(rel->Unpacked, 2097152);
  EXPECT_EQ(rel->SHA256, digest);

  auto upper = decodeManifest(Doc{.sha = "\"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\""}.text());
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->SHA256, "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");  // kept as written

  // Size and size are the same member once case is ignored, so the later 3 replaces the 5. The
  // unknown notes member between them has no effect.
  auto folded = decodeManifest("{\"Version\":\"20280101000000\",\"SHA256\":\"" + digest +
                               "\",\"FoRmAt\":1,\"Size\":5,\"UnpackedSize\":6,\"notes\":\"x\",\"size\":3}");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->Version, "20280101000000");
  EXPECT_EQ(folded->SHA256, digest);
  EXPECT_EQ(folded->Size, 3);
  EXPECT_EQ(folded->Unpacked, 6);
  // Absent optional members leave 0 and an empty string. A manifest without an epoch therefore
  // compares as epoch 0.
  EXPECT_EQ(folded->epoch, 0);
  EXPECT_EQ(folded->expires, "");

  auto later = decodeManifest(Doc{.extra = "\"EPOCH\":2,\"expires\":\"20270301000000\""}.text());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->epoch, 2);
  EXPECT_EQ(later->expires, "20270301000000");
  // The stamp joins the epoch with the version, the pair by which releases are ordered.
  EXPECT_EQ(stampOf(*later), (stamp{2, "20270101000000"}));
  // Ordered by epoch first: a higher epoch stands above any version of a lower one.
  EXPECT_LT((stamp{0, "99991231235959"}), (stamp{1, "20270101000000"}));
  // With equal epochs the version decides: here the two differ by one second, in the last of 14
  // digits.
  EXPECT_LT((stamp{1, "20270101000000"}), (stamp{1, "20270101000001"}));
}

// The "incremental" member: decoded when whole and well-formed; otherwise ignored, as older
// applications ignore it, so the manifest still offers the full package.
TEST(DecodeManifest, ReadsTheIncrementalOfferOrIgnoresIt) {
  // The default digest with its digits in reverse order. Using two different values makes the test
  // fail if indexSha256 and archiveSha256 are swapped.
  const std::string other = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
  // Wraps the given members in an incremental object and puts it into an otherwise valid manifest,
  // so that whatever goes wrong comes from the offer.
  auto offer = [&](const std::string& members) { return Doc{.extra = "\"incremental\":{" + members + "}"}.text(); };
  const std::string good = "\"index\":\"20270101000000.index.json.xz\",\"indexSize\":1234,\"indexSha256\":\"" +
                           digest + "\",\"archiveSha256\":\"" + other + "\"";
  // The unknown member with nested values must not make the offer unusable.
  auto rel = decodeManifest(offer(good + ",\"later\":[1,{}]"));
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->incremental.index, "20270101000000.index.json.xz");
  EXPECT_EQ(rel->incremental.indexSize, 1234);
  EXPECT_EQ(rel->incremental.indexSha256, digest);
  EXPECT_EQ(rel->incremental.archiveSha256, other);
  EXPECT_EQ(rel->Version, "20270101000000");

  // Most rows start from a complete offer and append one bad duplicate, relying on the last value
  // of a member winning inside the object too. The size 16777217 is 2^24 + 1. Index names with a
  // slash, a leading dot or a question mark are refused. An upper-case indexSha256 is refused
  // here, although the manifest's own sha256 may be written that way.
  const std::string unusable[] = {
      Doc{.extra = "\"incremental\":\"yes\""}.text(),
      Doc{.extra = "\"incremental\":[" + std::string("{") + good + "}]"}.text(),
      Doc{.extra = "\"incremental\":null"}.text(),
      offer(good + ",\"indexSize\":\"1234\""),
      offer(good + ",\"indexSize\":0"),
      offer(good + ",\"indexSize\":16777217"),
      offer(good + ",\"index\":\"../latest.json\""),
      offer(good + ",\"index\":\"a/b.xz\""),
      offer(good + ",\"index\":\".hidden\""),
      offer(good + ",\"index\":\"x?y=1\""),
      offer(good + ",\"indexSha256\":\"" + std::string(64, 'A') + "\""),
      offer(good + ",\"archiveSha256\":\"" + other.substr(1) + "\""),
      offer(good + ",\"archiveSha256\":{}"),
      offer("\"index\":\"x.xz\""),
  };
  for (const std::string& body : unusable) {
    auto r = decodeManifest(body);
    // Even a wrong JSON type inside the offer must not fail the manifest, unlike a wrong type in
    // one of its main members.
    ASSERT_TRUE(r) << body << ": " << r.error().message();
    // An empty index is the sign that there is no incremental offer. The size check below it shows
    // that the details of the full package were still read.
    EXPECT_EQ(r->incremental.index, "") << body;
    EXPECT_EQ(r->Size, 1048576) << body;
  }
  // A later member replaces an earlier one whole.
  auto twice = decodeManifest(Doc{.extra = "\"incremental\":{" + good + "},\"incremental\":{\"index\":\"y.xz\"}"}.text());
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->incremental.index, "");
}

// Gives each test a fresh temporary root and a reader directed at the shared server. This reader
// has no public keys, so tests that need signatures construct their own.
class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server object outlives a single test, so files, faults and recorded requests left by an
    // earlier one must go before the new reader is used.
    standIn().reset();
    reader_ = standIn().makeReader(root_.str());
  }
  // The deadline starts to run when this is called, not at SetUp. The default of 10 seconds is
  // there so that a hanging fetch fails instead of blocking the run; tests about timing pass a
  // shorter one.
  dz::Result<release> check(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    return reader_->check(dz::Context::withTimeout(dz::Context(), deadline));
  }
  // The fault is JSON text describing how the server should answer for that file name. It stays in
  // force for later requests until it is replaced or cleared.
  void setFault(const std::string& name, const std::string& fault) { standIn().server.setFault(name, fault); }

  // Declared before the reader so that it is destroyed after it: members are destroyed in reverse
  // order.
  TempDir root_;
  std::unique_ptr<reader> reader_;
};

TEST_F(Check, DecodesWhatTheServerSends) {
  for (const Case& c : manifestCases()) {
    // The body travels inside a JSON string in the fault description, which cannot carry bytes
    // that are not UTF-8.
    if (!c.overTheWire) continue;
    setFault("latest.json", "{\"body\":" + dz::json::quoteString(c.body) + "}");
    auto rel = check();
    if (*c.error == 0) {
      ASSERT_TRUE(rel) << c.name << ": " << rel.error().message();
      // Decoded again without the network, as the reference. Comparing with it shows that the
      // fetch neither trimmed nor altered the body, and the expected values need not be listed in
      // the table.
      auto direct = decodeManifest(c.body);
      EXPECT_EQ(rel->Version, direct->Version) << c.name;
      EXPECT_EQ(rel->Size, direct->Size) << c.name;
      EXPECT_EQ(rel->SHA256, direct->SHA256) << c.name;
    } else {
      ASSERT_FALSE(rel) << c.name;
      EXPECT_EQ(rel.error().message(), c.error) << c.name;
    }
  }
  // The file itself, as the server normally has it.
  standIn().server.clearFaults();
  standIn().put("latest.json", Doc{}.text() + "\n");
  auto rel = check();
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->Version, "20270101000000");
}

TEST_F(Check, ReadsNoMoreThanAManifestMayHold) {
  // A long body, with or without a length, is cut off at 8193 bytes.
  for (const char* fault : {R"({"body": "{}", "extra": 4000000})", R"({"body": "{}", "extra": 4000000, "no_length": true})",
                            R"({"body": "{}", "extra": 100000, "stall": true, "stall_after": 8193})"}) {
    setFault("latest.json", fault);
    auto start = std::chrono::steady_clock::now();
    auto rel = check(std::chrono::seconds(5));
    ASSERT_FALSE(rel) << fault;
    EXPECT_EQ(rel.error().message(), invalid) << fault;
    // The bound of 3 seconds lies below the deadline of 5, so a reader that returned only because
    // its time ran out fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << fault;
  }
}

TEST_F(Check, FailsOnAnyStatusButOK) {
  // A valid manifest at the redirect's target: if the reader followed the redirect, check() would
  // succeed and the row would fail.
  standIn().put("other.json", Doc{}.text());
  struct Row {
    std::string fault;
    const char* error;
  } rows[] = {
      {"", "latest.json: HTTP 404"},  // no such file
      {R"({"status": 500})", "latest.json: HTTP 500"},
      {R"({"redirect": ")" + standIn().server.baseUrl() + R"(other.json"})", "latest.json: HTTP 302"},
      {R"({"redirect": ")" + standIn().server.baseUrl() + R"(other.json", "status": 301})", "latest.json: HTTP 301"},
  };
  for (const Row& row : rows) {
    // Requests add up across rows, and the check at the end of the loop expects exactly one path.
    standIn().server.clearRequests();
    if (row.fault.empty()) {
      // With no fault and no latest.json stored since SetUp, the server has nothing to serve,
      // which gives the 404.
      standIn().server.clearFaults();
    } else {
      setFault("latest.json", row.fault);
    }
    auto rel = check();
    ASSERT_FALSE(rel) << row.fault;
    EXPECT_EQ(rel.error().message(), row.error);
    // A redirect is never followed.
    EXPECT_EQ(standIn().requestedPaths(), std::vector<std::string>{"/offline-docs/resources/v1/latest.json"});
  }
}

TEST_F(Check, AStalledBodyEndsWithTheCallersDeadline) {
  // The server sends the first 20 bytes and then goes silent. The reader must report the expired
  // deadline, not try to decode the fragment, which would give the invalid message.
  setFault("latest.json", R"({"body": "{\"format\": 1, \"version\": \"2027", "stall": true, "stall_after": 20})");
  auto start = std::chrono::steady_clock::now();
  auto rel = check(std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().kind(), dz::ErrorKind::deadline) << rel.error().message();
  // The lower bound shows that the reader really waited for the rest of the body. It allows 10 ms
  // below the requested 300 for differences in timing.
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(3));

  // A stalled reply head too, and a cancelled caller.
  setFault("latest.json", R"({"delay": 5})");
  start = std::chrono::steady_clock::now();
  rel = check(std::chrono::milliseconds(300));
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().kind(), dz::ErrorKind::deadline) << rel.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Cancelled before the call and given no deadline, so the error kind must come from the
  // cancellation. The caller can thus tell giving up from running out of time.
  dz::Context cancelled = dz::Context::withCancel(dz::Context());
  cancelled.cancel();
  rel = reader_->check(cancelled);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().kind(), dz::ErrorKind::canceled) << rel.error().message();
}

// With public keys configured, the manifest's exact bytes must carry a signature by one of them.
TEST_F(Check, WithKeysOnlyAManifestSignedByAConfiguredKeyPasses) {
  auto current = dz::crypto::generateEd25519();
  auto next = dz::crypto::generateEd25519();
  auto stranger = dz::crypto::generateEd25519();
  // Key generation can fail, and the results are dereferenced further down, so the test has to
  // stop here if one is missing.
  ASSERT_TRUE(current && next && stranger);
  // Signs precisely the string it is given, including the final line feed that each document below
  // has. A row that is to pass must sign the same string that it stores.
  auto sign = [](const dz::crypto::Ed25519KeyPair& k, const std::string& body) {
    return dz::crypto::signEd25519(k.privatePem, body).value();
  };
  const std::string doc = Doc{}.text() + "\n";
  // Differs from doc in one digit of the size and is still within the limits, so nothing but the
  // signature can reject it.
  const std::string changed = Doc{.size = "1048577"}.text() + "\n";
  const std::string badFormat = Doc{.format = "2"}.text() + "\n";
  // An expiry a minute from now and one a second ago, whatever the clock says.
  const auto clock = std::chrono::system_clock::now();
  // The clock is read once for all rows, so this minute has to outlast the rows that run before
  // the one using it.
  const std::string later = versionAt(clock + std::chrono::minutes(1));
  const std::string gone = versionAt(clock - std::chrono::seconds(1));
  const std::string fresh = Doc{.extra = "\"expires\":\"" + later + "\""}.text() + "\n";
  const std::string expired = Doc{.extra = "\"expires\":\"" + gone + "\""}.text() + "\n";
  // The message names the moment of expiry, so it has to be put together from the stamp computed
  // above. It needs a variable of its own because the table keeps only a pointer to its text,
  // which must stay valid throughout the loop.
  const std::string expiredMessage = std::string(manifestExpiredText) + ": 有效期至 " + gone + " (UTC)";
  struct Row {
    const char* name;
    std::string body;
    // No value and an empty string are different cases: the first leaves the signature file out
    // and ends in a 404, the second stores an empty file and ends in an invalid signature.
    std::optional<std::string> signature;  // none: no signature file
    const char* error;                     // "" for a pass
  } rows[] = {
      {"signed by the current key", doc, sign(*current, doc), ""},
      {"signed by the next key of a rotation", doc, sign(*next, doc), ""},
      {"signed by an unknown key", doc, sign(*stranger, doc), "更新清单签名无效"},
      {"changed after signing", changed, sign(*current, doc), "更新清单签名无效"},
      {"no signature file", doc, std::nullopt, "latest.json.sig: HTTP 404"},
      {"a signature with a line feed after it", doc, sign(*current, doc) + "\n", "更新清单签名无效"},
      {"an empty signature file", doc, "", "更新清单签名无效"},
      // The signature is checked first; a signed manifest is then decoded as any other.
      {"signed but unsupported", badFormat, sign(*current, badFormat), "不支持的资源清单"},
      {"signed, expiring later", fresh, sign(*current, fresh), ""},
      {"signed and expired", expired, sign(*current, expired), expiredMessage.c_str()},
  };
  // One reader with two accepted keys serves all the rows. A signature by either is enough, which
  // lets manifests signed with the old and the new key both pass during a rotation.
  reader keyed(root_.str(), standIn().server.baseUrl(), archiveSite(), buildVersion, builtinSite(), {},
               {current->publicKey, next->publicKey});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this, the signature stored for the previous row would still be there, and the row
    // without a signature file would not get its 404.
    standIn().reset();
    standIn().put("latest.json", row.body);
    if (row.signature) standIn().put("latest.json.sig", *row.signature);
    // Called on the keyed reader directly, since the fixture's check() uses the one without keys.
    auto rel = keyed.check(dz::Context::withTimeout(dz::Context(), std::chrono::seconds(10)));
    if (*row.error == 0) {
      ASSERT_TRUE(rel) << rel.error().message();
      EXPECT_EQ(rel->Version, "20270101000000");
    } else {
      ASSERT_FALSE(rel);
      EXPECT_EQ(rel.error().message(), row.error);
    }
  }

  // Without keys nothing changes: the signature file is never asked for, and a bad one is no matter.
  standIn().reset();
  standIn().put("latest.json", doc);
  standIn().put("latest.json.sig", "not a signature");
  auto rel = check();
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(standIn().requestedPaths(), std::vector<std::string>{"/offline-docs/resources/v1/latest.json"});
}

TEST_F(Check, TransportFailuresKeepTheClientsText) {
  // Port 1 on the loopback interface, where normally nothing listens, so the connection is refused
  // without any outside network. No deadline is set, as a refusal comes back by itself.
  reader unreachable(root_.str(), "https://127.0.0.1:1/offline-docs/resources/v1/", archiveSite(), buildVersion,
                     builtinSite());
  auto rel = unreachable.check(dz::Context());
  ASSERT_FALSE(rel);
  // rfind with position 0 can match only at the start, so this tests for a prefix. The reason that
  // follows the address comes from the transport and may differ between platforms, so it is left
  // open.
  EXPECT_EQ(rel.error().message().rfind("Get \"https://127.0.0.1:1/offline-docs/resources/v1/latest.json\": ", 0), 0u)
      << rel.error().message();
}

}  // namespace
}  // namespace docupdate
