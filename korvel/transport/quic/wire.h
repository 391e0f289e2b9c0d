// QUIC v1 on the wire (RFC 9000 §12, §17, §18, §19, RFC 9221): transport error codes, packet headers, every frame
// and the transport parameters. Parsing never reads past its input; frame data are views into the packet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "korvel/transport/quic/initial/initial.h"

namespace korvel::quic {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

namespace code {
inline constexpr uint64_t kNoError = 0x0, kInternalError = 0x1, kConnectionRefused = 0x2, kFlowControlError = 0x3,
                          kStreamLimitError = 0x4, kStreamStateError = 0x5, kFinalSizeError = 0x6,
                          kFrameEncodingError = 0x7, kTransportParameterError = 0x8, kConnectionIdLimitError = 0x9,
                          kProtocolViolation = 0xa, kInvalidToken = 0xb, kApplicationError = 0xc,
                          kCryptoBufferExceeded = 0xd, kKeyUpdateError = 0xe, kAeadLimitReached = 0xf,
                          kCryptoError = 0x100;  // + TLS alert
}

// A connection error as it goes into CONNECTION_CLOSE.
struct ConnError {
  uint64_t code = 0;
  bool application = false;
  uint64_t frameType = 0;
  std::string reason;
};

inline constexpr size_t kMaxCIDLen = 20;
struct ConnectionID {
  uint8_t len = 0;
  std::array<uint8_t, kMaxCIDLen> b{};
  ConnectionID() = default;
  explicit ConnectionID(View v);
  static ConnectionID Random(size_t n);
  View view() const { return {b.data(), len}; }
  friend bool operator==(const ConnectionID& x, const ConnectionID& y) {
    return x.len == y.len && std::equal(x.b.begin(), x.b.begin() + x.len, y.b.begin());
  }
};

enum class PacketType : uint8_t { Initial, ZeroRTT, Handshake, Retry, VersionNegotiation, OneRTT };

// A header before header protection is removed: the first byte's low bits and the packet number are still
// masked. pnOffset is where the packet number starts; end is where this packet ends in the datagram.
struct Header {
  PacketType type = PacketType::OneRTT;
  uint8_t first = 0;
  uint32_t version = 0;
  ConnectionID dcid, scid;
  View token;                 // Initial, Retry (without its tag)
  size_t pnOffset = 0, end = 0;
  std::vector<uint32_t> versions;  // Version Negotiation
};

// One packet's header at the start of b; short headers take the local connection ID length. None when malformed.
std::optional<Header> ParseHeader(View b, size_t shortDcidLen);
// Only the destination connection ID and, for a long header, the version: what an endpoint routes by.
bool PeekDestination(View b, size_t shortDcidLen, ConnectionID& dcid, bool& longHeader, uint32_t& version);

Bytes BuildVersionNegotiation(const ConnectionID& dcid, const ConnectionID& scid, std::span<const uint32_t> versions);

// The packet number from its truncated form (RFC 9000 A.3).
uint64_t DecodePacketNumber(uint64_t largest, uint64_t truncated, size_t nbits);
// Bytes needed to send pn given the largest acknowledged one (none: -1).
size_t PacketNumberLength(uint64_t pn, int64_t largestAcked);

// Frames.
namespace ft {
inline constexpr uint64_t kPadding = 0x00, kPing = 0x01, kAck = 0x02, kAckECN = 0x03, kResetStream = 0x04,
                          kStopSending = 0x05, kCrypto = 0x06, kNewToken = 0x07, kStream = 0x08, kMaxData = 0x10,
                          kMaxStreamData = 0x11, kMaxStreamsBidi = 0x12, kMaxStreamsUni = 0x13,
                          kDataBlocked = 0x14, kStreamDataBlocked = 0x15, kStreamsBlockedBidi = 0x16,
                          kStreamsBlockedUni = 0x17, kNewConnectionID = 0x18, kRetireConnectionID = 0x19,
                          kPathChallenge = 0x1a, kPathResponse = 0x1b, kConnectionClose = 0x1c,
                          kConnectionCloseApp = 0x1d, kHandshakeDone = 0x1e, kDatagram = 0x30,
                          kDatagramLen = 0x31;
}

struct PaddingFrame { size_t n = 1; };
struct PingFrame {};
// Ranges descend: ranges[0].second is the largest acknowledged; each pair is [smallest, largest].
struct AckFrame {
  uint64_t delay = 0;  // encoded units (scaled by the exponent)
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::optional<std::array<uint64_t, 3>> ecn;  // ECT0, ECT1, CE
  uint64_t Largest() const { return ranges.empty() ? 0 : ranges[0].second; }
};
struct ResetStreamFrame { uint64_t id = 0, code = 0, finalSize = 0; };
struct StopSendingFrame { uint64_t id = 0, code = 0; };
struct CryptoFrame { uint64_t offset = 0; View data; };
struct NewTokenFrame { View token; };
struct StreamFrame { uint64_t id = 0, offset = 0; View data; bool fin = false; };
struct MaxDataFrame { uint64_t max = 0; };
struct MaxStreamDataFrame { uint64_t id = 0, max = 0; };
struct MaxStreamsFrame { bool bidi = true; uint64_t max = 0; };
struct DataBlockedFrame { uint64_t limit = 0; };
struct StreamDataBlockedFrame { uint64_t id = 0, limit = 0; };
struct StreamsBlockedFrame { bool bidi = true; uint64_t limit = 0; };
struct NewConnectionIDFrame {
  uint64_t seq = 0, retirePriorTo = 0;
  ConnectionID cid;
  std::array<uint8_t, 16> resetToken{};
};
struct RetireConnectionIDFrame { uint64_t seq = 0; };
struct PathChallengeFrame { std::array<uint8_t, 8> data{}; };
struct PathResponseFrame { std::array<uint8_t, 8> data{}; };
struct ConnectionCloseFrame {
  bool application = false;
  uint64_t code = 0, frameType = 0;
  View reason;
};
struct HandshakeDoneFrame {};
struct DatagramFrame { View data; };

using Frame = std::variant<PaddingFrame, PingFrame, AckFrame, ResetStreamFrame, StopSendingFrame, CryptoFrame,
                           NewTokenFrame, StreamFrame, MaxDataFrame, MaxStreamDataFrame, MaxStreamsFrame,
                           DataBlockedFrame, StreamDataBlockedFrame, StreamsBlockedFrame, NewConnectionIDFrame,
                           RetireConnectionIDFrame, PathChallengeFrame, PathResponseFrame, ConnectionCloseFrame,
                           HandshakeDoneFrame, DatagramFrame>;

// One frame at b[off]; advances off. A malformed or unknown frame gives FRAME_ENCODING_ERROR with its type.
std::optional<Frame> ParseFrame(View b, size_t& off, ConnError& err);
// The frame's type as sent (STREAM's flag bits included where the encoder sets them).
uint64_t FrameType(const Frame& f);
// Frames allowed in Initial and Handshake packets (RFC 9000 §12.4).
bool AllowedInHandshakeSpace(const Frame& f);
// Frames whose packets need acknowledging (everything but ACK, PADDING and CONNECTION_CLOSE).
bool AckEliciting(const Frame& f);

void AppendFrame(Bytes& out, const Frame& f);
// Encoded size of a STREAM frame header with an explicit length.
size_t StreamFrameOverhead(uint64_t id, uint64_t offset, uint64_t len);
size_t CryptoFrameOverhead(uint64_t offset, uint64_t len);

// Transport parameters (RFC 9000 §18).
struct TransportParameters {
  std::optional<ConnectionID> originalDcid;  // server only
  uint64_t maxIdleTimeout = 0;               // ms
  std::optional<std::array<uint8_t, 16>> statelessResetToken;  // server only
  uint64_t maxUdpPayloadSize = 65527;
  uint64_t initialMaxData = 0;
  uint64_t initialMaxStreamDataBidiLocal = 0, initialMaxStreamDataBidiRemote = 0, initialMaxStreamDataUni = 0;
  uint64_t initialMaxStreamsBidi = 0, initialMaxStreamsUni = 0;
  uint64_t ackDelayExponent = 3;
  uint64_t maxAckDelay = 25;  // ms
  bool disableActiveMigration = false;
  uint64_t activeConnectionIdLimit = 2;
  std::optional<ConnectionID> initialScid;
  std::optional<ConnectionID> retryScid;  // server only
  uint64_t maxDatagramFrameSize = 0;      // RFC 9221; 0: no datagrams
};

Bytes EncodeTransportParameters(const TransportParameters& p);
// The peer's parameters; fromServer says who sent them (server-only ones from a client are an error). A fault
// is TRANSPORT_PARAMETER_ERROR with its reason.
std::optional<TransportParameters> DecodeTransportParameters(View b, bool fromServer, ConnError& err);

}  // namespace korvel::quic
