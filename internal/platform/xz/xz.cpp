#include "internal/platform/xz/xz.hpp"

#include "internal/platform/base/io.hpp"

#include <lzma.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace dz::xz {
namespace {

constexpr std::size_t bufferSize = 64 * 1024;

Error lzmaError(lzma_ret ret) {
  const char* text = "xz: internal error";
  switch (ret) {
    case LZMA_FORMAT_ERROR:
      text = "xz: file format not recognized";
      break;
    // liblzma reports a failed integrity check as corrupt data too.
    case LZMA_DATA_ERROR:
      text = "xz: data is corrupt";
      break;
    case LZMA_BUF_ERROR:
      text = "xz: unexpected end of input";
      break;
    case LZMA_MEM_ERROR:
      text = "xz: cannot allocate memory";
      break;
    case LZMA_MEMLIMIT_ERROR:
      text = "xz: memory usage limit reached";
      break;
    case LZMA_OPTIONS_ERROR:
      text = "xz: unsupported options";
      break;
    case LZMA_UNSUPPORTED_CHECK:
      text = "xz: unsupported integrity check";
      break;
    default:
      break;
  }
  // Bytes that are not a whole, intact xz stream fail a check of the data; the rest are limits
  // and failures of this machine.
  const bool badData = ret == LZMA_FORMAT_ERROR || ret == LZMA_DATA_ERROR || ret == LZMA_BUF_ERROR ||
                       ret == LZMA_OPTIONS_ERROR || ret == LZMA_UNSUPPORTED_CHECK;
  return Error(text, badData ? ErrorKind::invalid : ErrorKind::other);
}

}  // namespace

// The descriptor is captured by value and not closed here, so the caller has to keep it open as
// long as the source is in use.
Source fdSource(int fd) {
  return [fd](char* buf, std::size_t n) -> Result<std::size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return sysError("read", errno);
    }
  };
}

struct Decoder::State {
  lzma_stream strm = LZMA_STREAM_INIT;
  Source src;
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(bufferSize);
  // inputEnded says that the source is exhausted, ended that the decoder has confirmed the end of
  // the data. Buffered input and pending output can lie between the two.
  bool inputEnded = false;
  bool ended = false;
  std::optional<Error> err;

  ~State() { lzma_end(&strm); }

  // Refills the input buffer once it is used up.
  Result<void> fill() {
    // Bytes not yet consumed must stay where they are, because next_in points at them.
    if (strm.avail_in > 0 || inputEnded) return {};
    auto got = src(reinterpret_cast<char*>(in.data()), in.size());
    if (!got) return got.error();
    if (*got == 0) inputEnded = true;
    strm.next_in = in.data();
    strm.avail_in = *got;
    return {};
  }
};

Decoder::Decoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

Result<Decoder> Decoder::open(Source src) {
  auto s = std::make_unique<State>();
  s->src = std::move(src);
  // No memory limit: the packages come from our own publisher and use ordinary presets.
  lzma_ret ret = lzma_stream_decoder(&s->strm, UINT64_MAX, LZMA_CONCATENATED);
  if (ret != LZMA_OK) return lzmaError(ret);
  // Without room for output the decoder still consumes and checks the stream header.
  while (s->strm.total_in < LZMA_STREAM_HEADER_SIZE) {
    if (auto r = s->fill(); !r) return r.error();
    // Input shorter than the header is no error yet; read() reports it once it passes LZMA_FINISH.
    if (s->inputEnded) break;
    ret = lzma_code(&s->strm, LZMA_RUN);
    if (ret != LZMA_OK) return lzmaError(ret);
  }
  return Decoder(std::move(s));
}

Result<std::size_t> Decoder::read(char* buf, std::size_t n) {
  State& s = *s_;
  if (s.err) return *s.err;
  // A zero n has to leave here, since the loop below waits for avail_out to drop below n.
  if (s.ended || n == 0) return std::size_t{0};
  s.strm.next_out = reinterpret_cast<std::uint8_t*>(buf);
  s.strm.avail_out = n;
  // One call may consume only headers or padding and produce nothing. Returning 0 then would look
  // like the end, so the loop runs until there is output, an end or an error.
  while (s.strm.avail_out == n) {
    if (auto r = s.fill(); !r) {
      s.err = r.error();
      break;
    }
    // With LZMA_CONCATENATED another stream could always follow, so liblzma reports the end only
    // after LZMA_FINISH has told it that no input is left.
    lzma_ret ret = lzma_code(&s.strm, s.inputEnded ? LZMA_FINISH : LZMA_RUN);
    if (ret == LZMA_STREAM_END) {
      s.ended = true;
      break;
    }
    if (ret != LZMA_OK) {
      s.err = lzmaError(ret);
      break;
    }
  }
  std::size_t produced = n - s.strm.avail_out;
  s.strm.next_out = nullptr;
  s.strm.avail_out = 0;
  // Bytes decoded before an error are handed out first; the error comes with the next call.
  if (produced == 0 && s.err) return *s.err;
  return produced;
}

struct Encoder::State {
  lzma_stream strm = LZMA_STREAM_INIT;
  int fd = -1;
  Progress progress;
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(bufferSize);
  bool finished = false;

  ~State() { lzma_end(&strm); }

  void resetOut() {
    strm.next_out = out.data();
    strm.avail_out = out.size();
  }

  Result<void> flushOut() {
    std::size_t len = out.size() - strm.avail_out;
    auto w = writeAll(fd, std::string_view(reinterpret_cast<const char*>(out.data()), len));
    if (!w) return w;
    resetOut();
    return {};
  }

  // Runs the encoder until it has taken all input (LZMA_RUN) or ended the stream (LZMA_FINISH).
  Result<void> code(lzma_action action) {
    for (;;) {
      lzma_ret ret = lzma_code(&strm, action);
      // This comes before the checks of ret because the last buffer is usually only partly filled
      // and must still be written when the stream ends.
      if (strm.avail_out == 0 || ret == LZMA_STREAM_END) {
        if (auto r = flushOut(); !r) return r;
      }
      if (ret == LZMA_STREAM_END) return {};
      if (ret != LZMA_OK) return lzmaError(ret);
      // All input has been taken, though worker threads may still hold it; its output appears in
      // later calls.
      if (action == LZMA_RUN && strm.avail_in == 0) return {};
    }
  }

  Result<void> report() {
    if (!progress) return {};
    std::uint64_t in = 0;
    std::uint64_t outBytes = 0;
    lzma_get_progress(&strm, &in, &outBytes);
    return progress(in, outBytes);
  }
};

Encoder::Encoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

Result<Encoder> Encoder::open(int fd, EncoderOptions options, Progress progress) {
  // Zeroed because liblzma requires unused fields to be zero; a null filter chain makes it use the
  // preset.
  lzma_mt mt{};
  mt.preset = options.preset;
  mt.check = options.check == Check::sha256 ? LZMA_CHECK_SHA256 : LZMA_CHECK_CRC64;
  mt.block_size = options.blockSize;
  mt.threads = options.threads;
  // Only an automatic count is reduced. With 8 GiB of memory the limit is 2 GiB, and threads are
  // dropped until the estimate fits or one is left. If the memory size is unknown, the limit is 0
  // and the count stays.
  if (mt.threads == 0) {
    mt.threads = lzma_cputhreads();
    if (mt.threads == 0) mt.threads = 1;
    // Each thread holds an encoder and two blocks; on a machine with many cores and little memory
    // fewer threads keep the packer from swapping.
    std::uint64_t limit = lzma_physmem() / 4;
    while (limit > 0 && mt.threads > 1 && lzma_stream_encoder_mt_memusage(&mt) > limit) --mt.threads;
  }
  auto s = std::make_unique<State>();
  s->fd = fd;
  s->progress = std::move(progress);
  lzma_ret ret = lzma_stream_encoder_mt(&s->strm, &mt);
  if (ret != LZMA_OK) return lzmaError(ret);
  // Needed before the first code() call: with avail_out still at zero, the buffer would count as
  // full and its zeros would be written out.
  s->resetOut();
  return Encoder(std::move(s));
}

Result<void> Encoder::write(std::string_view data) {
  State& s = *s_;
  if (s.finished) return failure("xz: write after finish");
  s.strm.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  s.strm.avail_in = data.size();
  auto r = s.code(LZMA_RUN);
  // The stream must not keep pointing into the caller's data after the return, on failure either.
  s.strm.next_in = nullptr;
  s.strm.avail_in = 0;
  if (!r) return r;
  return s.report();
}

Result<void> Encoder::finish() {
  State& s = *s_;
  if (s.finished) return {};
  s.finished = true;
  if (auto r = s.code(LZMA_FINISH); !r) return r;
  return s.report();
}

}  // namespace dz::xz
