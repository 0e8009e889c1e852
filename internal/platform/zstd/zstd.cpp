/*
 * Compresses a target against a reference set as the zstd prefix, and decodes such a frame
 * straight into a buffer the caller owns. Both directions take their window from patchWindowLog,
 * so the decoder's limit matches what the encoder picked for the same two sizes. A decoder is
 * opened once and then fed the frame's bytes in order, with State carrying the zstd context, the
 * output position and the progress count from one call to the next.
 */
#include "internal/platform/zstd/zstd.hpp"

#include "internal/platform/base/io.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer: decode into the caller's buffer
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <vector>

namespace dz::zstd {
namespace {

Error zstdError(std::size_t code) { return failure(std::string("zstd: ") + ZSTD_getErrorName(code)); }

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

}  // namespace

// Rounds the sum up to a power of two: a sum of 2^21 gives bit_width(2^21 - 1) = 21, and one byte
// more gives 22. The floor of 1 keeps span - 1 from wrapping when both sizes are 0. Above 2 GiB
// the result stays at 31.
int patchWindowLog(std::uint64_t referenceSize, std::uint64_t targetSize) {
  const std::uint64_t span = std::max<std::uint64_t>(referenceSize + targetSize, 1);
  const int log = static_cast<int>(std::bit_width(span - 1));
  return std::clamp(log, ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX_64 > 31 ? 31 : ZSTD_WINDOWLOG_MAX_64);
}

Result<void> encodePatch(std::string_view reference, std::string_view target, int fd, std::string_view path,
                         int level) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return failure("zstd: out of memory");
  const int windowLog = patchWindowLog(reference.size(), target.size());
  // Long-distance matching finds shared parts that lie MiB apart, and the explicit window lets
  // those matches reach back across the target into the reference.
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_enableLongDistanceMatching, 1},
                              std::pair{ZSTD_c_windowLog, windowLog}, std::pair{ZSTD_c_checksumFlag, 1},
                              std::pair{ZSTD_c_contentSizeFlag, 1}}) {
    if (std::size_t r = ZSTD_CCtx_setParameter(cctx.get(), param, value); ZSTD_isError(r)) return zstdError(r);
  }
  // Zstd fails the frame if the input turns out to have another length than the one pledged here.
  if (std::size_t r = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), target.size()); ZSTD_isError(r)) return zstdError(r);
  if (!reference.empty()) {
    // The prefix is referenced, not copied, and holds for one frame only, so it is set after the
    // parameters and before the first compress call.
    if (std::size_t r = ZSTD_CCtx_refPrefix(cctx.get(), reference.data(), reference.size()); ZSTD_isError(r)) {
      return zstdError(r);
    }
  }
  std::vector<char> buf(ZSTD_CStreamOutSize());
  ZSTD_inBuffer in{target.data(), target.size(), 0};
  // Each round passes the same input with ZSTD_e_end, and zstd moves in.pos on. The result is
  // nonzero while bytes remain to be flushed, so buf is written out and reused until it reaches 0.
  // An empty target still goes through once and yields a frame. A failed write leaves a partial
  // frame in fd.
  for (;;) {
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    const std::size_t left = ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return zstdError(left);
    if (auto w = dz::writeAll(fd, std::string_view(buf.data(), out.pos), path); !w) return w;
    if (left == 0) return {};
  }
}

struct PatchDecoder::State {
  ZSTD_DCtx* dctx = nullptr;
  // Kept between calls because a stable output buffer must be presented unchanged each time; its
  // pos doubles as the produced count.
  ZSTD_outBuffer out{};
  bool finished = false;
  std::size_t step = 0;
  StepFn onStep;
  std::size_t stepped = 0;  // the count onStep was last called with
  // Also covers the early error returns in open; a null context is fine for ZSTD_freeDCtx.
  ~State() { ZSTD_freeDCtx(dctx); }
};

namespace {

// With a step to keep to, input goes to the decoder in slices this small: a block that copies
// 128 KiB from the reference takes a few bytes of the frame, so a larger slice could write MiB
// past the step before its call returns.
constexpr std::size_t steppedSlice = 128;

}  // namespace

// These members are defined here because unique_ptr needs the complete State to destroy it. A
// moved-from decoder has no State left, so it may only be assigned to or destroyed.
PatchDecoder::PatchDecoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
PatchDecoder::PatchDecoder(PatchDecoder&&) noexcept = default;
PatchDecoder& PatchDecoder::operator=(PatchDecoder&&) noexcept = default;
PatchDecoder::~PatchDecoder() = default;

Result<PatchDecoder> PatchDecoder::open(std::string_view reference, char* out, std::size_t outSize, std::size_t step,
                                        StepFn onStep) {
  auto s = std::make_unique<State>();
  s->dctx = ZSTD_createDCtx();
  if (s->dctx == nullptr) return failure("zstd: out of memory");
  // The frame's window may span the whole reference and output; the decoder keeps none of it.
  const int windowLog = patchWindowLog(reference.size(), outSize);
  for (auto [param, value] : {std::pair{ZSTD_d_windowLogMax, windowLog}, std::pair{ZSTD_d_stableOutBuffer, 1}}) {
    if (std::size_t r = ZSTD_DCtx_setParameter(s->dctx, param, value); ZSTD_isError(r)) return zstdError(r);
  }
  if (!reference.empty()) {
    // The decoder reads matches from this memory while it is fed, so the reference must stay valid
    // until the frame ends.
    if (std::size_t r = ZSTD_DCtx_refPrefix(s->dctx, reference.data(), reference.size()); ZSTD_isError(r)) {
      return zstdError(r);
    }
  }
  s->out = ZSTD_outBuffer{out, outSize, 0};
  if (onStep) {
    // A step of 0 becomes 1, which reports after each decoder call that wrote something.
    s->step = std::max<std::size_t>(step, 1);
    s->onStep = std::move(onStep);
  }
  return PatchDecoder(std::move(s));
}

Result<void> PatchDecoder::feed(std::string_view data) {
  const std::size_t slice = s_->onStep ? steppedSlice : data.size();
  std::size_t at = 0;
  while (at < data.size()) {
    // Checked only while bytes remain, so an empty piece after the end of the frame is accepted.
    if (s_->finished) return failure("zstd: data after the end of the frame");
    ZSTD_inBuffer in{data.data() + at, std::min(slice, data.size() - at), 0};
    const std::size_t wrote = s_->out.pos;
    const std::size_t r = ZSTD_decompressStream(s_->dctx, &s_->out, &in);
    if (ZSTD_isError(r)) {
      if (ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall) {
        return failure("zstd: output larger than " + std::to_string(s_->out.size) + " bytes");
      }
      return zstdError(r);
    }
    // Zstd may take less than the slice, so the position moves by what was really consumed.
    at += in.pos;
    if (r == 0) s_->finished = true;
    // Input left, none taken and nothing written: the output is full while the frame goes on.
    if (!s_->finished && in.pos == 0 && s_->out.pos == wrote) {
      return failure("zstd: output larger than " + std::to_string(s_->out.size) + " bytes");
    }
    const std::size_t produced = s_->out.pos;
    // The distance counts from the last report, not from multiples of the step: with a step of
    // 1000, a report at 1300 makes the next one due at 2300. The second condition reports the tail
    // at the end of the frame, unless that count was already reported.
    if (s_->onStep && (produced - s_->stepped >= s_->step || (s_->finished && produced != s_->stepped))) {
      s_->stepped = produced;
      s_->onStep(produced);
    }
  }
  return {};
}

bool PatchDecoder::finished() const { return s_->finished; }
std::size_t PatchDecoder::produced() const { return s_->out.pos; }

}  // namespace dz::zstd
