// SHA-256 digests, Ed25519 signatures and hexadecimal text, for checking downloaded packages and
// the signed manifests that name them.
#pragma once

#include "internal/platform/base/error.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dz::crypto {

// An incremental SHA-256 digest. Feed it with update(); finish() returns the 32 raw bytes and
// starts a new, empty digest, so one object can hash several inputs in turn.
class Sha256 {
 public:
  static constexpr std::size_t size = 32;

  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view data);
  std::string finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// Two lower-case hexadecimal digits per byte.
std::string hexLower(std::string_view bytes);

// The bytes written by `text`, two digits of either case per byte; none when the length is odd or a
// character is not a hexadecimal digit.
std::optional<std::string> decodeHex(std::string_view text);

// Ed25519 (RFC 8032) over whole messages.
inline constexpr std::size_t ed25519PublicKeySize = 32;
inline constexpr std::size_t ed25519SignatureSize = 64;

struct Ed25519KeyPair {
  std::string privatePem;  // PKCS #8, PEM: the form that `openssl pkey` reads
  std::string publicKey;   // the 32 raw bytes
};

// A fresh key pair from the system's random source.
Result<Ed25519KeyPair> generateEd25519();
// The 32-byte public key of a private key in PEM; an error when the text holds no Ed25519 key.
Result<std::string> ed25519PublicKey(std::string_view privatePem);
// The 64-byte signature of `message` by the private key in PEM.
Result<std::string> signEd25519(std::string_view privatePem, std::string_view message);
// Whether `signature` is a valid signature of `message` by the 32-byte `publicKey`. Any other
// length of key or signature is simply not valid.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

// Overwrites the bytes of a secret (a private key's text) in a way the compiler keeps.
void wipe(std::string& secret);

}  // namespace dz::crypto
