// The one place where server protocols and the TUN inbound hand decoded streams and packets to the tunnel: the
// special destinations (a multiplexed connection, UDP inside a stream), the records of every connection and
// packet, and the write-back path of packets.
#pragma once

#include <memory>
#include <string>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/common/base/context.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/constant/special_fqdn.h"
#include "korvel/listener/entries/base.h"
#include "korvel/transport/mux/mux.h"

namespace korvel::listener::sing {

struct ListenerConfig {
  constant::TunnelPtr Tunnel;
  constant::Type Type = constant::Type::INNER;
  inbound::Additions Additions;
  std::chrono::seconds UDPTimeout{0};
  entries::MuxOption MuxOption;
};

// Protocol name, source and destination of one connection.
struct ConnMetadata {
  std::string Protocol;
  HostPort Source;
  HostPort Destination;
};

// The packet-connection destination whose datagrams carry their own address.
inline constexpr std::string_view PacketAddrFqdn = constant::PacketAddrFqdn;

// Context values a protocol server attaches to a connection.
ContextPtr WithAdditions(const ContextPtr& ctx, inbound::Additions additions);
ContextPtr WithInAddr(const ContextPtr& ctx, HostPort inAddr);
// The user the protocol authenticated.
ContextPtr WithUser(const ContextPtr& ctx, std::string user);
std::string UserFromContext(const ContextPtr& ctx);

// Makes one packet's reply writer (TUN's per-datagram path); conn is always null here.
using WriterFactory = std::function<net::PacketConnPtr(net::PacketConnPtr conn)>;

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  struct Private {};
  ListenerHandler(Private, ListenerConfig c);

  static bool IsSpecialFqdn(std::string_view host);
  net::Task<Error> ParseSpecialFqdn(ContextPtr ctx, net::ConnPtr conn, ConnMetadata m);
  // Mux.Cool on conn: each of its streams and datagram flows goes on as one from source.
  net::Task<Error> ServeMuxCool(ContextPtr ctx, net::ConnPtr conn, HostPort source);
  net::Task<Error> NewConnection(ContextPtr ctx, net::ConnPtr conn, ConnMetadata m);
  // Returns when the packet connection has ended.
  net::Task<Error> NewPacketConnection(ContextPtr ctx, net::PacketConnPtr conn, ConnMetadata m);
  // One datagram on its own; key is the "ip:port" that keys its flow.
  void NewPacket(ContextPtr ctx, const HostPort& key, std::vector<std::byte> buffer, ConnMetadata m,
                 const WriterFactory& writer);
  // A stream whose destination came in SOCKS address form.
  net::Task<void> HandleSocket(std::span<const uint8_t> target, net::ConnPtr conn, inbound::Additions additions);
  void NewError(ContextPtr ctx, const Error& err) const;

  const ListenerConfig& Config() const { return cfg_; }
  const std::string& HandlerId() const { return handlerId_; }

 private:
  net::Task<void> handlePacket(ContextPtr ctx, constant::UDPPacketPtr p, const HostPort& source,
                               const HostPort& destination);
  constant::MetadataPtr record(constant::NetWork nw, const ContextPtr& ctx, const HostPort& source,
                               const HostPort& destination, const HostPort& inAddr) const;

  ListenerConfig cfg_;
  std::string handlerId_;
  mux::ServerOptions muxOptions_;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

ListenerHandlerPtr NewListenerHandler(ListenerConfig c);

// A packet connection that ended normally: time-out, closed stream, cancelled or expired context.
bool ShouldIgnorePacketError(const Error& err);
ConnMetadata ConvertMetadata(const constant::Metadata& m);

const Error& ErrNotSpecialFqdn();  // "not special fqdn"

}  // namespace korvel::listener::sing
