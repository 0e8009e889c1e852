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
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_enableLongDistanceMatching, 1},
                              std::pair{ZSTD_c_windowLog, windowLog}, std::pair{ZSTD_c_checksumFlag, 1},
                              std::pair{ZSTD_c_contentSizeFlag, 1}}) {
    if (std::size_t r = ZSTD_CCtx_setParameter(cctx.get(), param, value); ZSTD_isError(r)) return zstdError(r);
  }
  if (std::size_t r = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), target.size()); ZSTD_isError(r)) return zstdError(r);
  if (!reference.empty()) {
    if (std::size_t r = ZSTD_CCtx_refPrefix(cctx.get(), reference.data(), reference.size()); ZSTD_isError(r)) {
      return zstdError(r);
    }
  }
  std::vector<char> buf(ZSTD_CStreamOutSize());
  ZSTD_inBuffer in{target.data(), target.size(), 0};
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
  ZSTD_outBuffer out{};
  bool finished = false;
  ~State() { ZSTD_freeDCtx(dctx); }
};

PatchDecoder::PatchDecoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
PatchDecoder::PatchDecoder(PatchDecoder&&) noexcept = default;
PatchDecoder& PatchDecoder::operator=(PatchDecoder&&) noexcept = default;
PatchDecoder::~PatchDecoder() = default;

Result<PatchDecoder> PatchDecoder::open(std::string_view reference, char* out, std::size_t outSize) {
  auto s = std::make_unique<State>();
  s->dctx = ZSTD_createDCtx();
  if (s->dctx == nullptr) return failure("zstd: out of memory");
  // The frame's window may span the whole reference and output; the decoder keeps none of it.
  const int windowLog = patchWindowLog(reference.size(), outSize);
  for (auto [param, value] : {std::pair{ZSTD_d_windowLogMax, windowLog}, std::pair{ZSTD_d_stableOutBuffer, 1}}) {
    if (std::size_t r = ZSTD_DCtx_setParameter(s->dctx, param, value); ZSTD_isError(r)) return zstdError(r);
  }
  if (!reference.empty()) {
    if (std::size_t r = ZSTD_DCtx_refPrefix(s->dctx, reference.data(), reference.size()); ZSTD_isError(r)) {
      return zstdError(r);
    }
  }
  s->out = ZSTD_outBuffer{out, outSize, 0};
  return PatchDecoder(std::move(s));
}

Result<void> PatchDecoder::feed(std::string_view data) {
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  while (in.pos < in.size) {
    if (s_->finished) return failure("zstd: data after the end of the frame");
    const std::size_t before = in.pos;
    const std::size_t wrote = s_->out.pos;
    const std::size_t r = ZSTD_decompressStream(s_->dctx, &s_->out, &in);
    if (ZSTD_isError(r)) {
      if (ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall) {
        return failure("zstd: output larger than " + std::to_string(s_->out.size) + " bytes");
      }
      return zstdError(r);
    }
    if (r == 0) {
      s_->finished = true;
      continue;
    }
    // Input left, none taken and nothing written: the output is full while the frame goes on.
    if (in.pos == before && s_->out.pos == wrote) {
      return failure("zstd: output larger than " + std::to_string(s_->out.size) + " bytes");
    }
  }
  return {};
}

bool PatchDecoder::finished() const { return s_->finished; }
std::size_t PatchDecoder::produced() const { return s_->out.pos; }

}  // namespace dz::zstd
