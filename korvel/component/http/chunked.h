// The chunked transfer coding of HTTP/1.1 request bodies, decoded as the bytes arrive: size lines with their
// extensions, the data, and the trailer fields (read and dropped). Strict about line ends (CR LF only), so that
// a body cannot be read one way here and another way by a proxy in front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "korvel/common/base/error.h"

namespace korvel::http {

// A size line with its extensions, and all trailer fields together, may be at most this long (CR LF included).
inline constexpr size_t kMaxChunkLineBytes = 4096;
inline constexpr size_t kMaxTrailerBytes = 16384;

class ChunkedDecoder {
 public:
  struct Step {
    size_t consumed = 0;  // bytes taken from the input
    size_t produced = 0;  // body bytes put into the output
  };
  // Takes bytes of in, never past the body's last CR LF, and puts the data into out. Returns when the input is
  // used up, out is full, the body has ended, or the coding is broken (Err).
  Step Decode(std::span<const std::byte> in, std::span<std::byte> out);
  bool Done() const { return state_ == state::done; }
  // Why the input is no chunked body; the decoder takes nothing more once set.
  const Error& Err() const { return err_; }
  // Data bytes still due in the current chunk.
  uint64_t ChunkLeft() const { return left_; }

 private:
  enum class state { size, data, dataEnd, trailer, done, failed };
  void fail(std::string text);
  // A complete line (CR LF taken off) in the size or trailer state.
  void sizeLine();
  void trailerLine();

  state state_ = state::size;
  std::string line_;
  uint64_t left_ = 0;
  int crlfSeen_ = 0;  // of the CR LF after a chunk's data
  size_t trailerBytes_ = 0;
  Error err_;
};

}  // namespace korvel::http
