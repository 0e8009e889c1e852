#include "internal/platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dz::crypto {
namespace {

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.input), c.hex) << "input length " << c.input.size();
  }
}

TEST(Sha256, IncrementalEqualsOneShotAndFinishStartsOver) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 7));
  Sha256 h;
  // Uneven pieces across the 64-byte block boundaries.
  for (std::size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step * 3 % 257 + 1) {
    h.update(std::string_view(data).substr(pos, step));
  }
  std::string digest = h.finish();
  EXPECT_EQ(digest.size(), Sha256::size);
  EXPECT_EQ(hexLower(digest), sha256Hex(data));

  h.update("abc");
  EXPECT_EQ(hexLower(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hex, EncodeAndDecode) {
  EXPECT_EQ(hexLower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hexLower(""), "");
  EXPECT_EQ(decodeHex("000fA0fF"), std::string("\x00\x0f\xa0\xff", 4));
  EXPECT_EQ(decodeHex(""), std::string());
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "0x00", "zz"}) {
    EXPECT_EQ(decodeHex(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace dz::crypto
