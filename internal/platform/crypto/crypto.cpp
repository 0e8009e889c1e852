#include "internal/platform/crypto/crypto.hpp"

#include "internal/platform/base/hex.hpp"

#include <openssl/evp.h>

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
  if (ctx_->md == nullptr) throw std::bad_alloc();
  init(ctx_->md);
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (data.empty()) return;
  check(EVP_DigestUpdate(ctx_->md, data.data(), data.size()), "update");
}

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

namespace {


}  // namespace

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

}  // namespace dz::crypto
