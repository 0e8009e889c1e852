/*
 * Hashes with SHA-256, converts bytes to and from hex, and creates, reads and uses Ed25519 keys,
 * all on top of libcrypto. A Sha256 object carries its digest state from one update to the next
 * until finish, while the key functions keep nothing between calls: signing parses the PEM text
 * afresh each time. Failures take three routes: digest and allocation failures throw, key reading,
 * generation and signing return an Error built from OpenSSL's per-thread error queue, and
 * verification answers with a plain false.
 */
#include "internal/platform/crypto/crypto.hpp"

#include "internal/platform/base/hex.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <new>
#include <stdexcept>

namespace dz::crypto {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

namespace {

// SHA-256 is always available in libcrypto, so a failing EVP call means a broken library or no
// memory; neither is a condition callers could handle.
void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("sha256: ") + what + " failed");
}

void init(EVP_MD_CTX* md) { check(EVP_DigestInit_ex(md, EVP_sha256(), nullptr), "init"); }

}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  // A throw here or in init still destroys ctx_, which is already built, so the digest context is
  // not leaked; freeing a null one does nothing.
  if (ctx_->md == nullptr) throw std::bad_alloc();
  init(ctx_->md);
}

// Moving leaves the source with a null ctx_, so it may only be destroyed or assigned to before it
// hashes again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (data.empty()) return;
  check(EVP_DigestUpdate(ctx_->md, data.data(), data.size()), "update");
}

// Returns the 32 raw digest bytes, not hex. The context is initialised again before returning, so
// the same object can hash a new message from the start.
std::string Sha256::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx_->md, out, &len), "final");
  init(ctx_->md);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return hexLower(h.finish());
}

std::string hexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  dz::appendHexLower(out, bytes);
  return out;
}

// Accepts either case: "4aF0" gives the bytes 0x4a (4 << 4 | 10) and 0xf0. Empty text gives an
// empty string, not nullopt; an odd length or any other character gives nullopt.
std::optional<std::string> decodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = dz::hexDigit(text[i]);
    int lo = dz::hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The reason OpenSSL queued for the last failure, with the queue cleared.
Error opensslError(std::string_view what) {
  // ERR_get_error takes the oldest entry of the queue, so entries left by an earlier call would be
  // reported in place of this failure; hence the clearing below.
  const char* text = ERR_reason_error_string(ERR_get_error());
  std::string reason = text != nullptr ? text : "failed";
  ERR_clear_error();
  return failure("ed25519: " + std::string(what) + ": " + reason);
}

Result<Pkey> readPrivate(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::bad_alloc();
  // A null password callback: an encrypted key fails instead of prompting on the terminal.
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr));
  if (!key) return opensslError("read private key");
  // The PEM reader accepts other key types too, such as RSA, so the type is checked before the key
  // is used.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return failure("ed25519: the private key is not an Ed25519 key");
  return key;
}

Result<std::string> rawPublic(EVP_PKEY* key) {
  std::string out(ed25519PublicKeySize, '\0');
  std::size_t len = out.size();
  // len goes in as the buffer's capacity and comes back as the number of bytes written.
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != ed25519PublicKeySize) {
    return opensslError("public key");
  }
  return out;
}

}  // namespace

Result<Ed25519KeyPair> generateEd25519() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return opensslError("generate");
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) throw std::bad_alloc();
  // With a null cipher the key is written unencrypted, so the PEM text is itself the secret.
  if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return opensslError("write private key");
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so it must be copied and cleansed before bio is
  // destroyed.
  long n = BIO_get_mem_data(bio.get(), &data);
  Ed25519KeyPair pair;
  pair.privatePem.assign(data, static_cast<std::size_t>(n));
  // The memory BIO's copy goes back to the allocator.
  OPENSSL_cleanse(data, static_cast<std::size_t>(n));
  auto pub = rawPublic(key.get());
  if (!pub) return pub.error();
  pair.publicKey = std::move(*pub);
  return pair;
}

Result<std::string> ed25519PublicKey(std::string_view privatePem) {
  auto key = readPrivate(privatePem);
  if (!key) return key.error();
  return rawPublic(key->get());
}

Result<std::string> signEd25519(std::string_view privatePem, std::string_view message) {
  auto key = readPrivate(privatePem);
  if (!key) return key.error();
  MdCtx md(EVP_MD_CTX_new());
  if (!md) throw std::bad_alloc();
  std::string sig(ed25519SignatureSize, '\0');
  std::size_t len = sig.size();
  // Ed25519 signs the message itself (no separate digest), so the whole message goes in at once.
  if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != ed25519SignatureSize) {
    return opensslError("sign");
  }
  return sig;
}

// False covers wrong sizes, a key that OpenSSL rejects and a failed allocation as well as a
// signature that does not match. EVP_DigestVerify can return negative values on errors, so only a
// result of exactly 1 counts.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != ed25519PublicKeySize || signature.size() != ed25519SignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()));
  MdCtx md(EVP_MD_CTX_new());
  bool ok = key && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A mismatch may leave entries in the queue, which a later opensslError on this thread would
  // otherwise report as its own.
  ERR_clear_error();
  return ok;
}

// Unlike a plain memset, OPENSSL_cleanse is not optimised away when the string is about to die.
// The length stays the same, and copies made earlier are untouched.
void wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace dz::crypto
