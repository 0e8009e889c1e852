// Streaming xz (de)compression over liblzma. Neither direction holds more than one buffer of
// input and one of output in memory.
#pragma once

#include "internal/platform/base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace dz::xz {

// Pulls up to n bytes of compressed input into buf; 0 means the input has ended.
using Source = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

// A source that reads a file descriptor from its current offset: "read: reason".
Source fdSource(int fd);

// Decompresses the xz format: several concatenated streams, with stream padding between them, are
// read one after the other until the input ends, and every integrity check is verified. Errors are
// the decompressor's texts ("xz: file format not recognized", "xz: data is corrupt", "xz:
// unexpected end of input", ...) or the source's own errors, unchanged.
class Decoder {
 public:
  // Reads input until the first stream header has been checked, so that an input that is not xz
  // fails here. An empty input opens and then fails on the first read.
  static Result<Decoder> open(Source src);

  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  // Up to n decompressed bytes; 0 only at the verified end of the input (or when n is 0). Once an
  // error has been returned, every later call returns it again.
  Result<std::size_t> read(char* buf, std::size_t n);

 private:
  struct State;
  explicit Decoder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

enum class Check { crc64, sha256 };

struct EncoderOptions {
  std::uint32_t preset = 6;  // 0 to 9
  // Worker threads; 0 means one per core, fewer when the machine's memory asks for it.
  std::uint32_t threads = 0;
  Check check = Check::crc64;
  // Uncompressed bytes per block (each block is compressed by one thread); 0 is liblzma's default.
  std::uint64_t blockSize = 0;
};

// Bytes taken in and bytes written so far. An error aborts the compression with that error.
using Progress = std::function<Result<void>(std::uint64_t in, std::uint64_t out)>;

// Compresses into one xz stream written to a file descriptor, with liblzma's multi-threaded
// encoder. Call write() for the data and finish() once at the end; without finish() the output is
// not a complete stream.
class Encoder {
 public:
  static Result<Encoder> open(int fd, EncoderOptions options = {}, Progress progress = {});

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  Result<void> write(std::string_view data);
  // Flushes the last blocks and the stream's index and footer; reports progress a last time.
  Result<void> finish();

 private:
  struct State;
  explicit Encoder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace dz::xz
