// The frame format of the core's pipe, shared by both ends: a 4-byte little-endian payload length, then the
// payload. No Qt here: the core links it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvolen::ipc {

// The largest payload either side accepts; a longer one ends the connection.
inline constexpr std::size_t kMaxFrameBytes = 33554432;
inline constexpr std::size_t kFrameHeaderBytes = 4;

std::uint32_t decodeFrameLength(const unsigned char* header);
void encodeFrameLength(std::uint32_t n, unsigned char* header);
// "IPC frame exceeds 33554432 bytes"
std::string frameTooLargeMessage();
// Header and payload in one buffer (one write call); none when the payload is over the limit.
std::optional<std::string> encodeFrameText(std::string_view payload);

// Splits a byte stream into payloads. Read into prepare(), then commit() what arrived and take payloads with
// next(). After a header over the limit it gives none for good and failed() holds; that body is never buffered.
class FrameDecoder {
 public:
  // Free space for at least `hint` bytes.
  std::span<char> prepare(std::size_t hint);
  void commit(std::size_t n);
  // Bytes of the current frame's payload known to be still missing (0 while its header is incomplete).
  std::size_t missing() const;
  std::optional<std::string> next();
  bool failed() const { return failed_; }
  // Bytes of an unfinished frame: non-zero at the end of the stream means the stream ended inside a frame.
  std::size_t buffered() const { return end_ - pos_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;  // start of the unconsumed bytes
  std::size_t end_ = 0;  // end of the committed bytes
  bool failed_ = false;
};

}  // namespace tarvolen::ipc
