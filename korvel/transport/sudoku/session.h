// What runs on a Sudoku connection after the handshake besides one TCP stream: the multiplex client and server
// over a session of streams, and UDP as datagrams framed on the connection.
#pragma once

#include <memory>
#include <string>

#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/sudoku/multiplex/session.h"
#include "korvel/transport/sudoku/protocol.h"

namespace korvel::sudoku {

// ---- multiplex ----

class MultiplexClient {
 public:
  explicit MultiplexClient(multiplex::SessionPtr s) : sess(std::move(s)) {}
  // A stream to target ("host:port"), named in its open frame.
  net::Task<Result<net::ConnPtr>> Dial(ContextPtr ctx, std::string target);
  Error Close();
  bool IsClosed() const;

  multiplex::SessionPtr sess;
};
using MultiplexClientPtr = std::shared_ptr<MultiplexClient>;

// Sends the start message, then runs a client session on c.
net::Task<Result<MultiplexClientPtr>> StartMultiplexClient(net::ConnPtr c);

class MultiplexServer {
 public:
  explicit MultiplexServer(multiplex::SessionPtr s) : sess(std::move(s)) {}
  struct Accepted {
    net::ConnPtr conn;
    std::string target;
  };
  net::Task<Result<Accepted>> AcceptTCP();
  Error Close();

  multiplex::SessionPtr sess;
};
using MultiplexServerPtr = std::shared_ptr<MultiplexServer>;

// The caller has read the start message already.
Result<MultiplexServerPtr> AcceptMultiplexServer(net::ConnPtr c);

// ---- UDP over TCP ----

// Short-buffer: a datagram larger than the reader's buffer (skipped whole).
const Error& ErrUoTShortBuffer();

net::Task<Error> WriteDatagram(net::Conn& w, std::string_view addr, std::span<const uint8_t> payload);
struct Datagram {
  std::string addr;
  Bytes payload;
};
net::Task<Result<Datagram>> ReadDatagram(net::Conn& r);
// "IP:port" (IPv6 in brackets) to an address; host names are refused; an IPv4-mapped address becomes IPv4.
Result<HostPort> parseDatagramUDPAddr(std::string_view addr);

class UoTPacketConn final : public net::PacketConn {
 public:
  explicit UoTPacketConn(net::ConnPtr c) : conn_(std::move(c)) {}

  // net::PacketConn
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) override;
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) override;
  Error Close() override { return conn_->Close(); }
  HostPort LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  const net::ConnPtr& conn() const { return conn_; }

 private:
  net::ConnPtr conn_;
  net::packet::AsyncMutex writeMu_;
};
using UoTPacketConnPtr = std::shared_ptr<UoTPacketConn>;

inline UoTPacketConnPtr NewUoTPacketConn(net::ConnPtr c) { return std::make_shared<UoTPacketConn>(std::move(c)); }

}  // namespace korvel::sudoku
