// The Vision flow of VLESS: pads the frames that carry an inner TLS handshake and, once the inner connection is
// TLS 1.3 with a suite that allows it, switches both directions to the raw connection beneath the outer layer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/common/net/conn.h"
#include "korvel/common/net/secure_layer.h"
#include "korvel/common/net/wrappers.h"

namespace korvel::vision {

using UserID = std::array<uint8_t, 16>;

inline constexpr uint8_t CommandPaddingContinue = 0, CommandPaddingEnd = 1, CommandPaddingDirect = 2;
// A frame never exceeds one 8192-byte buffer: 21 header bytes leave 8171 for content.
inline constexpr size_t kBufferSize = 8192, kReshapeLimit = kBufferSize - 21;

// The name of a TLS 1.3 suite ("" when unknown) and whether the direct switch may follow it.
std::string_view CipherSuiteName(uint16_t suite);
bool AllowsDirect(uint16_t suite);

// What the TLS filter has learned of the inner connection; filled in by the first buffers of both directions.
struct TrafficState {
  int packetsToFilter = 8;
  bool isTLS = false;
  bool isTLS12orAbove = false;
  bool enableXTLS = false;
  uint16_t cipher = 0;
  uint16_t remainingServerHello = 0;

  // Looks at one buffer (read or written) while packetsToFilter is above 0.
  void FilterTLS(std::span<const uint8_t> b);
};

// The padding length for content of length c.
size_t PaddingLength(size_t c, bool longPadding);
// One frame: the pending user id (cleared), the command, the lengths, the content, the zero padding.
std::vector<std::byte> ApplyPadding(std::span<const std::byte> content, uint8_t command,
                                    std::optional<UserID>& pendingID, bool longPadding);
// The pieces a large buffer is written in (offsets and lengths into b).
std::vector<std::span<const std::byte>> ReshapeBuffer(std::span<const std::byte> b);

const Error& ErrNoOuterLayer();  // failed to use vision, maybe "tls" is not enable and "encryption" is empty
const Error& ErrOuterNotTLS13();  // "XTLS Vision based on TLS 1.3 outer connection"

class Conn final : public net::Conn, public net::HandshakeTester {
 public:
  Conn(net::ConnPtr conn, net::ConnPtr underlying, net::SecureLayer* layer, net::ConnPtr netConn, UserID id);

  // net::Conn
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  net::Task<Error> ReadBuffer(buf::Buffer& b) override;
  net::Task<Error> WriteBuffer(buf::Buffer b) override;
  Error Close() override;
  HostPort LocalAddr() const override { return conn_->LocalAddr(); }
  HostPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;

  // net::Wrapper
  net::Wrapper* Upstream() const override;
  bool ReaderReplaceable() const override { return !readProcess_.load() && readLastCommand_.load() == CommandPaddingDirect; }
  bool WriterReplaceable() const override { return writeDirect_.load(); }
  bool ReaderPossiblyReplaceable() const override { return readProcess_.load(); }
  bool WriterPossiblyReplaceable() const { return writeFilterApplicationData_.load(); }

  // net::HandshakeTester: true while the user id is still to be sent.
  bool NeedHandshake() const override;
  bool NeedAdditionalReadDeadline() const { return true; }

  const net::ConnPtr& NetConn() const { return netConn_; }
  TrafficState State() const;

 private:
  net::Task<Result<size_t>> readFramed(std::span<std::byte> dst);
  net::Task<Error> writeFramed(std::span<const std::byte> b);
  void filter(std::span<const std::byte> b);

  net::ConnPtr conn_;        // the VLESS connection
  net::ConnPtr underlying_;  // what the VLESS layer was built on (keeps the outer layer alive)
  net::SecureLayer* layer_;  // the outer layer found below it
  net::ConnPtr netConn_;     // the raw connection beneath the outer layer
  UserID userUUID_;

  mutable std::mutex mu_;  // guards state_ (both sides filter)
  TrafficState state_;

  // Read side.
  net::Conn* reader_;
  std::vector<std::byte> readRemainingBuffer_;
  size_t readRemainingOffset_ = 0;
  size_t readRemainingContent_ = 0, readRemainingPadding_ = 0;
  std::atomic<bool> readProcess_{true};
  bool readFilterUUID_ = true;
  std::atomic<uint8_t> readLastCommand_{0};
  bool layerTaken_ = false;
  std::vector<std::byte> input_, rawInput_;
  size_t inputOff_ = 0, rawInputOff_ = 0;

  // Write side.
  net::Conn* writer_;
  std::atomic<bool> writeFilterApplicationData_{true};
  std::atomic<bool> writeDirect_{false};
  std::optional<UserID> writeOnceUserUUID_;
  mutable std::mutex writeMu_;  // guards writeOnceUserUUID_ for NeedHandshake
};

// The Vision connection over the VLESS connection conn, whose layer was built on underlying.
Result<std::shared_ptr<Conn>> NewConn(net::ConnPtr conn, net::ConnPtr underlying, const UserID& userUUID);

}  // namespace korvel::vision
