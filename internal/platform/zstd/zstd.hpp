// Patches as zstd frames: a target compressed with a reference as its prefix, so that whatever
// the target shares with the reference costs a few bytes of match, however far apart.
#pragma once

#include "internal/platform/base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace dz::zstd {

// The window the patch from `referenceSize` to `targetSize` bytes needs: the reference and the
// target together, as a power of two (10 to 31).
int patchWindowLog(std::uint64_t referenceSize, std::uint64_t targetSize);

// Writes one zstd frame to `fd` that turns `reference` into `target`: long-distance matching, a
// window covering both, the target's size and a content checksum in the frame. `path` is used in
// error texts only.
Result<void> encodePatch(std::string_view reference, std::string_view target, int fd, std::string_view path,
                         int level);

// Decodes one patch frame against `reference` straight into `out` (usually a mapped file), which
// must stay in place until the decoder is gone: no window buffer of its own, so its memory does
// not grow with the archives. Input is fed in pieces of any size.
class PatchDecoder {
 public:
  // Called with the count of bytes written to `out` so far, all of them final, each time at
  // least the step's count more have been written, and once more at the end of the frame.
  using StepFn = std::function<void(std::size_t produced)>;

  static Result<PatchDecoder> open(std::string_view reference, char* out, std::size_t outSize,
                                   std::size_t step = 0, StepFn onStep = {});
  PatchDecoder(PatchDecoder&&) noexcept;
  PatchDecoder& operator=(PatchDecoder&&) noexcept;
  ~PatchDecoder();

  // Decodes `in`. Errors: "zstd: <reason>" for a corrupt frame or a failed checksum, "zstd: output
  // larger than N bytes" when the frame holds more than `out` takes, "zstd: data after the end of
  // the frame".
  Result<void> feed(std::string_view in);
  // Whether the whole frame (with its checksum) has been decoded.
  bool finished() const;
  // Bytes written to `out` so far.
  std::size_t produced() const;

 private:
  struct State;
  explicit PatchDecoder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace dz::zstd
