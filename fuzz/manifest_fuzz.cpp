// Arbitrary bytes as a release manifest: decodeManifest gives a valid release or one of its two
// messages, never a crash; whatever it accepts is within the manifest's rules.
#include "internal/docupdate/update.hpp"
#include "internal/platform/crypto/crypto.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto rel = docupdate::decodeManifest(body);
  if (!rel) {
    const std::string m = rel.error().message();
    if (m != "无效的更新清单" && m != "不支持的资源清单") std::abort();
    return 0;
  }
  auto digest = dz::crypto::decodeHex(rel->SHA256);
  if (size > docupdate::maxManifestSize || rel->Format != 1 || !docupdate::isContentVersion(rel->Version) ||
      rel->Size < 1 || rel->Size > docupdate::maxPackageSize || rel->Unpacked < 1 ||
      rel->Unpacked > docupdate::maxUnpackedSize || !digest || digest->size() != 32 || rel->epoch < 0 ||
      (!rel->expires.empty() && !docupdate::isContentVersion(rel->expires))) {
    std::abort();
  }
  return 0;
}
