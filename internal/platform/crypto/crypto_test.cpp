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

// RFC 8032, section 7.1, tests 1 and 2.
TEST(Ed25519, VerifiesTheStandardVectorsAndNothingElse) {
  struct Case {
    const char* publicKey;
    std::string message;
    const char* signature;
  };
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    const std::string key = *decodeHex(c.publicKey);
    const std::string sig = *decodeHex(c.signature);
    EXPECT_TRUE(verifyEd25519(key, c.message, sig)) << c.publicKey;
    std::string flipped = sig;
    flipped[10] ^= 1;
    EXPECT_FALSE(verifyEd25519(key, c.message, flipped));
    EXPECT_FALSE(verifyEd25519(key, c.message + "x", sig));
    EXPECT_FALSE(verifyEd25519(key, c.message, sig.substr(0, 63)));
    EXPECT_FALSE(verifyEd25519(key.substr(0, 31), c.message, sig));
  }
}

TEST(Ed25519, GeneratedKeysSignAndTheirPemGivesTheSamePublicKey) {
  auto a = generateEd25519();
  auto b = generateEd25519();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->publicKey.size(), ed25519PublicKeySize);
  EXPECT_NE(a->publicKey, b->publicKey);
  EXPECT_EQ(a->privatePem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(ed25519PublicKey(a->privatePem).value(), a->publicKey);

  const std::string message = "{\"format\":1}\n";
  auto sig = signEd25519(a->privatePem, message);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), ed25519SignatureSize);
  EXPECT_TRUE(verifyEd25519(a->publicKey, message, *sig));
  EXPECT_FALSE(verifyEd25519(b->publicKey, message, *sig));

  for (const char* bad : {"", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "not a key"}) {
    EXPECT_FALSE(signEd25519(bad, message)) << bad;
    EXPECT_FALSE(ed25519PublicKey(bad)) << bad;
  }
}

}  // namespace
}  // namespace dz::crypto
