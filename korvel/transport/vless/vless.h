// The VLESS request and response codec: the request header sent lazily with the first payload, the response
// header skipped before the first read, and the length-prefixed datagrams of a UDP request.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "korvel/common/net/conn.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/transport/vless/config.pb.h"

namespace korvel::vless {

using Addons = vexlo::transport::vless::Addons;
using UserID = std::array<uint8_t, 16>;

// The one flow this program writes.
inline constexpr std::string_view XRV = "xtls-rprx-vision";

inline constexpr uint8_t Version = 0;
inline constexpr uint8_t CommandTCP = 1, CommandUDP = 2, CommandMux = 3;
inline constexpr uint8_t AtypIPv4 = 1, AtypDomainName = 2, AtypIPv6 = 3;

// The destination of one request, as written on the wire.
struct DstAddr {
  bool UDP = false;
  uint8_t AddrType = 0;
  // 4 or 16 address bytes; for a name its length byte, then the name.
  std::vector<uint8_t> Addr;
  uint16_t Port = 0;
  // A multiplexed UDP stream: no address and no port are written.
  bool Mux = false;
};
// The destination of a host and port (a name longer than 255 bytes is refused when the request is written).
DstAddr NewDstAddr(const HostPort& dst, bool udp);

const Error& ErrUnexpectedResponseVersion();  // "unexpected response version"
const Error& ErrNameTooLong();                // "vless: destination name longer than 255 bytes"
const Error& ErrPayloadTooLarge();            // "vless: UDP payload exceeds 65535 bytes"

// The request header followed by the payload.
Result<std::vector<std::byte>> EncodeRequest(const UserID& id, const Addons* addons, const DstAddr& dst,
                                             std::span<const std::byte> payload);

// One VLESS stream: the request goes out with the first write, the response is consumed by the first read.
class Conn final : public net::Conn, public net::HandshakeTester {
 public:
  Conn(net::ConnPtr conn, DstAddr dst, UserID id, std::optional<Addons> addons);

  // net::Conn
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  net::Task<Error> ReadBuffer(buf::Buffer& b) override;
  net::Task<Error> WriteBuffer(buf::Buffer b) override;
  Error Close() override { return conn_->Close(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  HostPort LocalAddr() const override { return conn_->LocalAddr(); }
  HostPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }

  // net::Wrapper
  net::Wrapper* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return received_.load(std::memory_order_acquire); }
  bool WriterReplaceable() const override { return sent_.load(std::memory_order_acquire); }

  // net::HandshakeTester: until the first write the request has not gone out.
  bool NeedHandshake() const override { return !sent_.load(std::memory_order_acquire); }

  const net::ConnPtr& ExtendedConn() const { return conn_; }

 private:
  net::Task<Error> sendRequest(std::span<const std::byte> payload);
  net::Task<Error> recvResponse();

  net::ConnPtr conn_;
  DstAddr dst_;
  UserID id_;
  std::optional<Addons> addons_;
  std::atomic<bool> received_{false};
  std::atomic<bool> sent_{false};
  // A failed response read: every later read gives it again rather than read payload as a header.
  Error responseErr_;
};
using ConnPtr = std::shared_ptr<Conn>;

// Datagrams over a UDP request's stream: a 2-byte big-endian length, then the payload, both ways.
class PacketConn final : public net::EnhancePacketConn {
 public:
  PacketConn(net::ConnPtr conn, HostPort rAddr) : conn_(std::move(conn)), rAddr_(std::move(rAddr)) {}

  // net::PacketConn
  // A datagram longer than buf fails with "short buffer" and stays unread.
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  // The address is ignored: the request fixed the destination.
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  Error Close() override { return conn_->Close(); }
  HostPort LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  net::Wrapper* Upstream() const override { return conn_.get(); }

  // net::EnhancePacketConn: the payload in a pooled block of exactly its length.
  net::Task<net::PacketRead> WaitReadFrom() override;

 private:
  net::Task<Result<uint16_t>> readLength();

  net::ConnPtr conn_;
  HostPort rAddr_;
  // Length of a datagram refused for a short buffer, still to be read.
  std::optional<uint16_t> pending_;
};

// One VLESS outbound's user id and flow.
class Client {
 public:
  Client(UserID uuid, std::optional<Addons> addons) : uuid_(uuid), addons_(std::move(addons)) {}

  // The VLESS connection over conn; with the Vision flow, the Vision connection over it.
  Result<net::ConnPtr> StreamConn(net::ConnPtr conn, const DstAddr& dst) const;
  // The plain VLESS connection, without a flow's wrapper.
  std::shared_ptr<Conn> newConn(net::ConnPtr conn, const DstAddr& dst) const;
  // The datagram connection over a UDP request's stream (the class's name is taken by the type).
  std::shared_ptr<vless::PacketConn> NewPacketConn(net::ConnPtr conn, HostPort rAddr) const;

  const UserID& UUID() const { return uuid_; }
  const std::optional<Addons>& GetAddons() const { return addons_; }

 private:
  UserID uuid_;
  std::optional<Addons> addons_;
};

// A client from a user id and a flow ("" for none).
Client NewClient(UserID uuid, std::string_view flow);

}  // namespace korvel::vless
