// UDP port hopping: the server listens on a set of ports; every datagram goes to one of them, and at every hop
// the socket moves to a fresh local port and a new random server port. The socket before the last hop keeps
// receiving until the next one, so late answers to the old port still arrive. QUIC sees one fixed peer.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "korvel/common/base/chan.h"
#include "korvel/common/net/buffers.h"
#include "korvel/transport/hysteria/obfs/obfs.h"
#include "korvel/transport/hysteria/utils/utils.h"

namespace korvel::hysteria::udp {

// "443", "20000-20100" (also reversed), joined by ","; the order of the text, repeats kept. The errors are
// "invalid port" and "invalid port range".
Result<std::vector<uint16_t>> parsePorts(std::string_view text);

// The period of each hop, drawn anew per hop between min and max (both included; equal for a fixed period).
struct HopInterval {
  std::chrono::nanoseconds min{std::chrono::seconds(10)};
  std::chrono::nanoseconds max{std::chrono::seconds(10)};
  std::chrono::nanoseconds Next() const;
};

// Waits out one hop period; false ends the hop task. Tests put their own ticker in place of the clock.
using Ticker = std::function<net::Task<bool>(std::chrono::nanoseconds)>;

// The sender every read reports: the server address text the socket was made with.
struct udpHopAddr {
  std::string text;
  std::string Network() const { return "udp-hop"; }
  std::string String() const { return text; }
};

class ObfsUDPHopClientPacketConn final : public net::PacketConn, public net::SocketBuffers {
 public:
  struct Options {
    std::string serverAddr;  // "host:port"
    std::string ports;       // the port set text
    HopInterval hopInterval;
    obfs::ObfuscatorPtr obfs;  // none: datagrams as they are
    utils::PacketDialerPtr dialer;
    Ticker ticker;  // none: the clock
  };
  static net::Task<Result<std::shared_ptr<ObfsUDPHopClientPacketConn>>> New(Options o);
  ~ObfsUDPHopClientPacketConn() override;

  // The next datagram from any of the sockets, reported as from the server address.
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  // Through the current socket to the current server port, whatever `to` says.
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  Error Close() override;
  HostPort LocalAddr() const override;
  // Deadlines are accepted and ignored.
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  Error SetDeadline(net::Deadline) override { return {}; }
  Error SetReadBuffer(int size) override;
  Error SetWriteBuffer(int size) override;
  // Runs fn with the current socket's handle; "not supported" when it has none (an obfuscated socket).
  Error SyscallConn(const std::function<void(int fd)>& fn) const;

  const udpHopAddr& ServerAddr() const { return serverAddr_; }
  // The server port datagrams go to now.
  uint16_t CurrentServerPort() const;
  // Moves to a new socket and server port now (the hop task's step).
  net::Task<void> Hop();

  struct udpPacket {
    std::vector<std::byte> buf;
    HostPort addr;
  };

  ObfsUDPHopClientPacketConn() = default;

 private:
  void startReceive(net::PacketConnPtr pc);
  net::PacketConnPtr wrap(net::PacketConnPtr pc) const;
  Error applyBuffers(const net::PacketConnPtr& pc, bool read, int size) const;

  udpHopAddr serverAddr_;
  HostPort serverHostPort_;
  AddrPort resolved_;
  std::vector<HostPort> serverAddrs_;
  HopInterval hopInterval_;
  obfs::ObfuscatorPtr obfs_;
  utils::PacketDialerPtr dialer_;
  Ticker ticker_;
  mutable std::shared_mutex connMutex_;
  net::PacketConnPtr prevConn_, currentConn_;
  size_t addrIndex_ = 0;
  int readBufferSize_ = 0, writeBufferSize_ = 0;
  Chan<udpPacket> recvQueue_{1024};
  Chan<int> closeChan_;
  bool closed_ = false;
};

}  // namespace korvel::hysteria::udp
