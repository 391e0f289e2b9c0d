// The Sudoku record layer: a 2-byte length, a 12-byte epoch and sequence that are both nonce and additional data,
// and the sealed plaintext. Each epoch has its own key derived from the direction's base key; the sender moves to
// the next epoch after every 32 MiB. The codec (recordSender, recordReceiver) does no I/O; RecordConn runs it over
// a kernel stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/net/conn.h"
#include "korvel/common/net/packet/packet.h"

namespace korvel::sudoku::crypto {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kRecordHeader = 12;     // epoch and sequence
inline constexpr size_t kMaxRecordBody = 65535;  // L
inline constexpr int64_t kEpochBytes = 33554432;

// One AEAD key of one epoch ("aes-128-gcm" or "chacha20-poly1305").
class recordAEAD {
 public:
  static Result<std::unique_ptr<recordAEAD>> make(const std::string& method, std::span<const uint8_t> key);
  ~recordAEAD();
  size_t Overhead() const { return 16; }
  // Appends the ciphertext and tag of plain to out.
  Error Seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> plain, Bytes& out);
  // Opens ct (ciphertext with tag) into out (resized).
  Error Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> ct, Bytes& out);

 private:
  recordAEAD() = default;
  struct impl;
  std::unique_ptr<impl> p_;
};

// HMAC-SHA256(base, "sudoku-record:" || method || epoch) as the epoch's key.
Bytes deriveEpochKey(std::span<const uint8_t> base, uint32_t epoch, const std::string& method);
Result<std::unique_ptr<recordAEAD>> newAEADFor(const std::string& method, std::span<const uint8_t> base,
                                               uint32_t epoch);
Error validateBaseKey(std::span<const uint8_t> key);
// A random value other than 0 and all ones.
Result<uint64_t> randomNonZeroUint64();
// A starting epoch, 1 to 2^31 - 1: room for 2^31 rotations before the receiver would see a wrap.
Result<uint32_t> randomStartEpoch();

struct recordSender {
  std::string method;
  Bytes base;
  std::unique_ptr<recordAEAD> aead;
  uint32_t aeadEpoch = 0;
  uint32_t epoch = 0;
  uint64_t seq = 0;
  int64_t bytes = 0;
  uint32_t epochUpdates = 0;

  // Appends one record carrying chunk (at most maxPlaintext()) to out.
  Error seal(std::span<const uint8_t> chunk, Bytes& out);
  size_t maxPlaintext() const { return kMaxRecordBody - kRecordHeader - 16; }
  Error maybeBumpSendEpochLocked(size_t n);
};

struct recordReceiver {
  std::string method;
  Bytes base;
  std::unique_ptr<recordAEAD> aead;
  uint32_t aeadEpoch = 0;
  uint32_t epoch = 0;
  uint64_t seq = 0;
  bool initialized = false;

  Error validateRecvPosition(uint32_t e, uint64_t s) const;
  // Opens one record body (the L bytes after the length) into plain; the position moves on success only.
  Error open(std::span<const uint8_t> body, Bytes& plain);
};

class RecordConn final : public net::Conn {
 public:
  // method "" means "chacha20-poly1305".
  static Result<std::shared_ptr<RecordConn>> New(net::ConnPtr c, std::string method, std::span<const uint8_t> sendKey,
                                                 std::span<const uint8_t> recvKey);
  net::Task<Error> Rekey(std::span<const uint8_t> sendKey, std::span<const uint8_t> recvKey);

  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override;
  Error CloseRead() { return Error(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Wrapper* Upstream() const override { return c_.get(); }

  const std::string& method() const { return method_; }

 private:
  RecordConn() = default;
  Error resetTrafficState();

  net::ConnPtr c_;
  std::string method_;
  net::packet::AsyncMutex writeMu_, readMu_;
  recordSender send_;
  recordReceiver recv_;
  Bytes readBuf_;
  size_t readOff_ = 0;
  Bytes writeFrame_;
  Bytes body_;
};

}  // namespace korvel::sudoku::crypto
