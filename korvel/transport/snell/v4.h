// The version 4 stream: each direction sends a salt with its first frame, then frames of a sealed 7-byte header,
// padding and a sealed payload. The first frame is sized to fill 1460 bytes on the wire with its padding, and
// each later frame may grow by 1421 bytes up to 16383, starting over after 30 s without a write.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvel/common/net/conn.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/common/pool/pool.h"
#include "korvel/transport/shadowsocks/shadowaead/cipher.h"
#include "korvel/transport/snell/snell.h"

namespace korvel::snell {

inline constexpr size_t v4HeaderSize = 7;
inline constexpr size_t v4SealedHeaderSize = v4HeaderSize + 16;
inline constexpr size_t v4FirstFrame = 1460;  // bytes on the wire of a first frame
inline constexpr size_t v4Growth = 1421;      // payload a frame may add over the one before
inline constexpr auto v4Restart = std::chrono::seconds(30);

// "snell v4 frame too large", "snell v4 zero chunk with padding", "snell v4 invalid frame header",
// "snell v4 invalid padding bit count"
const Error& ErrV4FrameTooLarge();
const Error& ErrV4ZeroChunkWithPadding();
const Error& ErrV4InvalidFrameHeader();
const Error& ErrV4InvalidPaddingBitCount();

// The AEAD of one salt: AES-128-GCM on the first 16 bytes of the subkey.
shadowaead::AEADPtr v4AEAD(std::span<const uint8_t> psk, std::span<const uint8_t> salt);

// n bytes whose 8n bits hold exactly ones set bits, shuffled.
Result<std::vector<uint8_t>> makeV4BitCountPadding(size_t n, int64_t ones);
// Padding of n bytes for the sealed payload: random, or with a bit count that pulls the frame's ratio of ones
// to zeros away from what a stream of ciphertext shows.
Result<std::vector<uint8_t>> makeV4Padding(std::span<const uint8_t> sealed, size_t n);

// Swaps the bytes at even offsets below min(a, b) between the two.
void v4Exchange(std::span<uint8_t> padding, std::span<uint8_t> sealed);

// The payload limit of the next frame.
struct v4Limit {
  uint16_t initialPaddingLength = 0;
  uint16_t payloadLimit = 0;
  std::optional<net::Clock::time_point> lastWrite;
  size_t Next(net::Clock::time_point now);
};

// Test hooks: a fixed initial padding length and a clock.
struct V4Options {
  std::optional<uint16_t> InitialPadding;
  std::function<net::Clock::time_point()> Now;
};

class v4Conn final : public net::Conn, public PacketFrameWriter {
 public:
  v4Conn(net::ConnPtr c, std::vector<uint8_t> psk, V4Options opt = {})
      : c_(std::move(c)), psk_(std::move(psk)), opt_(std::move(opt)) {}

  // net::Conn
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return c_.get(); }

  // PacketFrameWriter: one frame, outside the payload limit.
  net::Task<Error> WritePacketFrame(std::span<const std::byte> pkt) override;

  // Copies the frames' payloads to w until the stream ends; the bytes copied. The end-of-request marker is
  // returned as ErrZeroChunk.
  net::Task<Result<size_t>> WriteTo(net::Conn& w);
  // Writes what r yields until r ends; the bytes read.
  net::Task<Result<size_t>> ReadFrom(net::Conn& r);

  // The payload lengths of the frames written so far (tests).
  const std::vector<size_t>& FramesWritten() const { return written_; }

 private:
  struct writer {
    shadowaead::AEADPtr aead;
    uint8_t nonce[12] = {};
    uint8_t salt[SaltSize] = {};
    bool saltSent = false;
    v4Limit limit;
  };
  struct reader {
    shadowaead::AEADPtr aead;
    uint8_t nonce[12] = {};
    pool::Block buf;
    size_t off = 0, end = 0;
  };
  Error initWriter();
  net::Task<Error> initReader();
  net::Task<Error> writeFrame(std::span<const uint8_t> payload, size_t padding);
  // The next frame's payload into r_->buf.
  net::Task<Error> readFrame();
  net::Clock::time_point now() const { return opt_.Now ? opt_.Now() : net::Clock::now(); }

  net::ConnPtr c_;
  std::vector<uint8_t> psk_;
  V4Options opt_;
  std::optional<writer> w_;
  std::optional<reader> r_;
  net::packet::AsyncMutex wMux_, rMux_;
  std::vector<size_t> written_;
};

// Reads one frame from a raw stream already past its salt (fuzzing): the payload, or the frame's error.
net::Task<Result<std::vector<uint8_t>>> readFrame(net::Conn& raw, shadowaead::AEAD& aead, uint8_t nonce[12]);

}  // namespace korvel::snell
