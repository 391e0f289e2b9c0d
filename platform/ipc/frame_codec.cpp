/*
 * Turns payloads into length-prefixed frames and cuts a received byte stream back into payloads.
 * The decoder keeps one buffer with two offsets: bytes from pos_ to end_ wait to be taken, and the
 * room past end_ is free. A reader loops over prepare, a read into the returned span, commit, and
 * then next until it gives nothing.
 */
#include "platform/ipc/frame_codec.h"

#include <algorithm>
#include <cstring>

namespace tarvolen::ipc {

std::uint32_t decodeFrameLength(const unsigned char* h) {
  return std::uint32_t(h[0]) | std::uint32_t(h[1]) << 8 | std::uint32_t(h[2]) << 16 | std::uint32_t(h[3]) << 24;
}

void encodeFrameLength(std::uint32_t n, unsigned char* h) {
  for (int i = 0; i < 4; ++i) h[i] = static_cast<unsigned char>((n >> (8 * i)) & 0xff);
}

std::string frameTooLargeMessage() { return "IPC frame exceeds " + std::to_string(kMaxFrameBytes) + " bytes"; }

std::optional<std::string> encodeFrameText(std::string_view payload) {
  // Checked before the size is narrowed to the header's 32 bits.
  if (payload.size() > kMaxFrameBytes) return std::nullopt;
  std::string out(kFrameHeaderBytes + payload.size(), '\0');
  encodeFrameLength(static_cast<std::uint32_t>(payload.size()), reinterpret_cast<unsigned char*>(out.data()));
  if (!payload.empty()) std::memcpy(out.data() + kFrameHeaderBytes, payload.data(), payload.size());
  return out;
}

std::span<char> FrameDecoder::prepare(std::size_t hint) {
  // Move the unconsumed tail to the front once it is the smaller part, so the buffer does not creep.
  if (pos_ > 0 && (pos_ == end_ || pos_ >= buf_.size() / 2)) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // The returned span points into buf_, so it holds only until the following prepare or next,
  // either of which may move or free the storage.
  if (buf_.size() - end_ < hint) buf_.resize(end_ + hint);
  return {buf_.data() + end_, buf_.size() - end_};
}

std::size_t FrameDecoder::missing() const {
  if (failed_ || buffered() < kFrameHeaderBytes) return 0;
  const std::uint32_t n = decodeFrameLength(reinterpret_cast<const unsigned char*>(buf_.data() + pos_));
  // With a header saying 100 and 40 bytes buffered, 4 + 100 - 40 = 64 are missing. A length over
  // the limit gives 0 and is left for next to reject.
  return n <= kMaxFrameBytes && kFrameHeaderBytes + n > buffered() ? kFrameHeaderBytes + n - buffered() : 0;
}

void FrameDecoder::commit(std::size_t n) { end_ = std::min(end_ + n, buf_.size()); }

std::optional<std::string> FrameDecoder::next() {
  if (failed_ || buffered() < kFrameHeaderBytes) return std::nullopt;
  const std::uint32_t n = decodeFrameLength(reinterpret_cast<const unsigned char*>(buf_.data() + pos_));
  if (n > kMaxFrameBytes) {
    // The oversized body is not skipped, so the start of the following frame is unknown and the
    // failure stays.
    failed_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
    pos_ = end_ = 0;
    return std::nullopt;
  }
  if (buffered() < kFrameHeaderBytes + n) return std::nullopt;
  std::string body(buf_.data() + pos_ + kFrameHeaderBytes, n);
  pos_ += kFrameHeaderBytes + n;
  if (pos_ == end_) {
    pos_ = end_ = 0;
    // A large frame's room is not kept for the small ones that follow.
    if (buf_.size() > (std::size_t(1) << 20)) {
      buf_.clear();
      buf_.shrink_to_fit();
    }
  }
  return body;
}

}  // namespace tarvolen::ipc
