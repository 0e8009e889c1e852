// SHA-256 digests and hexadecimal text, for checking downloaded packages.
#pragma once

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

}  // namespace dz::crypto
