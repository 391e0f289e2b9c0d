// V2Ray multiplexing (Mux.Cool) with its XUDP extension: the frame codec, the client's XUDP packet connection
// and sub-stream session, and the server that hands every sub-connection to a handler. The VLESS and VMess
// outbounds and servers share this one copy.
//
// Frame: a 2-byte big-endian metadata length, the metadata (session id 2, status 1, option 1; a New frame,
// and an XUDP Keep frame, then network 1, port 2, address type 1 and the address; a New UDP frame of XUDP
// then its 8-byte global id), and with the data option a 2-byte length and the data.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/net/conn.h"

namespace korvel::muxcool {

inline constexpr uint8_t StatusNew = 1, StatusKeep = 2, StatusEnd = 3, StatusKeepAlive = 4;
inline constexpr uint8_t OptionData = 1, OptionError = 2;
inline constexpr uint8_t NetworkTCP = 1, NetworkUDP = 2;
inline constexpr uint8_t AtypIPv4 = 1, AtypDomain = 2, AtypIPv6 = 3;
// How long a server's UDP sub-connection lives with no datagram either way: a client may let its UDP sessions
// lapse without an End and keep the stream, as the kernel's own UDP flows lapse.
inline constexpr std::chrono::seconds UDPIdleTimeout{60};
// Longest metadata a peer may send, and the most data bytes one frame carries.
inline constexpr size_t MaxMetaLength = 512;
inline constexpr size_t MaxFrameData = 16384;

using GlobalID = std::array<uint8_t, 8>;

struct FrameMeta {
  uint16_t SessionID = 0;
  uint8_t Status = 0;
  uint8_t Option = 0;
  // 0 when the metadata names no target.
  uint8_t Network = 0;
  HostPort Target;
  // The global id of a New UDP frame (XUDP).
  std::optional<GlobalID> XUDP;

  bool HasData() const { return (Option & OptionData) != 0; }
};

struct Frame {
  FrameMeta Meta;
  std::vector<std::byte> Data;
};

// The whole frame; the data option is set from whether data is given. Fails for a target it cannot write
// (no address, a name longer than 255 bytes) and for data over 65535 bytes.
Result<std::vector<std::byte>> EncodeFrame(FrameMeta m, std::span<const std::byte> data);
// The metadata without its length prefix.
Result<FrameMeta> DecodeMeta(std::span<const uint8_t> meta);
// One frame from c.
net::Task<Result<Frame>> ReadFrame(net::Conn& c);

const Error& ErrSessionClosed();  // "mux: session closed"

// XUDP as a client: datagrams for any destination over one stream whose request was the multiplexing one. The
// first datagram opens session 0 with the global id; every datagram carries its own address, and replies name
// their source (a reply without one comes from the first destination).
class XUDPConn final : public net::PacketConn {
 public:
  XUDPConn(net::ConnPtr stream, HostPort destination, GlobalID id);

  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  Error Close() override { return stream_->Close(); }
  HostPort LocalAddr() const override { return stream_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return stream_.get(); }

 private:
  net::ConnPtr stream_;
  HostPort destination_;
  GlobalID id_;
  bool opened_ = false;
};

class session;

// A client session: TCP and UDP sub-connections over one stream, each opened with its own target.
class ClientSession {
 public:
  explicit ClientSession(net::ConnPtr stream);
  ~ClientSession();
  net::Task<Result<net::ConnPtr>> OpenStream(HostPort target);
  // A UDP sub-connection; with id its datagrams carry their addresses (XUDP).
  net::Task<Result<net::PacketConnPtr>> OpenPacket(HostPort target, std::optional<GlobalID> id);
  size_t NumSessions() const;
  Error Close();

 private:
  std::shared_ptr<session> s_;
};

struct ServerHandler {
  // Each runs in a task of its own and owns the connection it is given.
  std::function<net::Task<void>(net::ConnPtr, HostPort)> NewConnection;
  std::function<net::Task<void>(net::PacketConnPtr, HostPort)> NewPacketConnection;
};

// Serves the multiplexing protocol on conn until it ends; returns the reason unless the stream ended cleanly.
// Closes conn and every sub-connection at the end. A UDP sub-connection idle for UDPIdleTimeout ends its reads
// with a time-out; its handler's close then ends it for the peer too.
net::Task<Error> ServeConn(net::ConnPtr conn, ServerHandler h);

}  // namespace korvel::muxcool
