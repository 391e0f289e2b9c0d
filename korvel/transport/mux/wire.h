// The multiplexing wire format around the stream framings: the session request at the start of an underlying
// connection, the padding layer over its first writes, and the request and response at the start of every
// stream. All integers are big-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/net/conn.h"

namespace korvel::mux {

enum class Protocol : uint8_t { Smux = 0, Yamux = 1, H2Mux = 2 };
// "smux", "yamux", "h2mux" ("" is "h2mux"); else "unknown protocol: <text>".
Result<Protocol> ParseProtocol(const std::string& name);
std::string ProtocolName(Protocol p);

// Where the client dials every underlying connection; the port is 444.
inline constexpr uint16_t MuxPort = 444;
// The destination of the bandwidth exchange stream.
inline constexpr std::string_view BrutalExchangeDomain = "_BrutalBwExchange";

// Frames per direction that the padding layer pads.
inline constexpr int PaddedFrames = 16;

struct SessionRequest {
  Protocol Proto = Protocol::Smux;
  bool Padding = false;
};
// Version 0 and the protocol, or version 1, the protocol, flag 1 and 256..767 bytes of padding.
std::vector<uint8_t> EncodeSessionRequest(const SessionRequest& r);
// "unsupported version: <n>" for version 2 or more.
net::Task<Result<SessionRequest>> ReadSessionRequest(net::Conn& c);

// Pads the first PaddedFrames writes and reads of each direction; plain afterwards.
class PaddingConn final : public net::Conn {
 public:
  explicit PaddingConn(net::ConnPtr c) : c_(std::move(c)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return c_.get(); }

 private:
  net::ConnPtr c_;
  int readFrames_ = 0, writeFrames_ = 0;
  size_t payloadLeft_ = 0, paddingLeft_ = 0;
};

// Stream request flags.
inline constexpr uint16_t FlagUDP = 1;
inline constexpr uint16_t FlagAddr = 2;

struct StreamRequest {
  bool UDP = false;
  bool PacketAddr = false;
  HostPort Destination;
};
// A packet-addressed stream to a text that is no valid domain name goes to the multiplexing pseudo-destination.
Result<std::vector<uint8_t>> EncodeStreamRequest(const StreamRequest& r);
net::Task<Result<StreamRequest>> ReadStreamRequest(net::Conn& c);

// Status 0, or status 1 and a varint-length reason.
std::vector<uint8_t> EncodeStreamResponse(const Error& failure);
// Fails with "remote error: <reason>" for status 1.
net::Task<Error> ReadStreamResponse(net::Conn& c);

// Unsigned base-128 varints.
void AppendUvarint(std::vector<uint8_t>& out, uint64_t v);
net::Task<Result<uint64_t>> ReadUvarint(net::Conn& c);
net::Task<Result<std::string>> ReadVString(net::Conn& c);

// Bandwidth exchange: the client's 8-byte rate; the server's answer.
std::vector<uint8_t> EncodeBrutalRequest(uint64_t receiveBps);
net::Task<Result<uint64_t>> ReadBrutalRequest(net::Conn& c);
std::vector<uint8_t> EncodeBrutalResponse(bool ok, uint64_t sendBps, const std::string& reason);
// The server's send rate, or "remote error: <reason>" for a refusal.
net::Task<Result<uint64_t>> ReadBrutalResponse(net::Conn& c);

// The platform's refusal reason: the kernel has no TCP Brutal.
inline constexpr std::string_view BrutalUnsupported = "TCP Brutal is only supported on Linux";

// True for a text that is a valid domain name (labels of 1..63 letters, digits, '-' and '_', 253 bytes at most).
bool IsDomainName(std::string_view s);

}  // namespace korvel::mux
