// What an inbound hands over to the tunnel: streams, UDP packets with their NAT key, the NAT table and its
// per-flow senders; and the interfaces of configured inbounds and simple matchers.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvel/common/net/wrappers.h"
#include "korvel/constant/iface/adapters.h"

namespace korvel::constant {

class UDPPacket {
 public:
  virtual ~UDPPacket() = default;
  virtual std::span<const std::byte> Data() const = 0;
  // Releases the packet's buffer; called once, sent or not.
  virtual void Drop() = 0;
  // The client that sent it.
  virtual HostPort LocalAddr() const = 0;
  // A reply to that client, appearing to come from addr.
  virtual Task<Result<size_t>> WriteBack(std::span<const std::byte> b, HostPort addr) = 0;
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

// Optionally implemented by a UDPPacket: the inbound's own address the packet arrived on.
class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr() = default;
  virtual HostPort InAddr() const = 0;
};

// Optionally implemented by a UDPPacket whose sender is named over its address, so that one address can carry
// several flows: the name's network and text. The name keys the flow; LocalAddr stays the address beneath it.
class UDPPacketSourceName {
 public:
  virtual ~UDPPacketSourceName() = default;
  virtual std::string SourceNetwork() const = 0;
  virtual std::string SourceName() const = 0;
};

class PacketAdapter : public UDPPacket {
 public:
  virtual std::string Key() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// The packet with its metadata; the key is the sender's name or address text, taken now.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);

// The target of replies (a class cannot share its name with its one operation here).
class WriteBacker {
 public:
  virtual ~WriteBacker() = default;
  virtual Task<Result<size_t>> WriteBack(std::span<const std::byte> b, HostPort addr) = 0;
};
using WriteBackerPtr = std::shared_ptr<WriteBacker>;

class WriteBackProxy : public WriteBacker {
 public:
  virtual void UpdateWriteBack(WriteBackerPtr wb) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

class PacketSender {
 public:
  virtual ~PacketSender() = default;
  virtual void AddMapping(const MetadataPtr& original, const MetadataPtr& rewritten) = 0;
  virtual void Close() = 0;
  // Waits while a sniffing wrapper watches the flow's first packets.
  virtual Task<Error> DoSniff(const MetadataPtr& m) = 0;
  virtual Task<void> Process(PacketConnPtr pc, WriteBackProxyPtr proxy) = 0;
  virtual IP RestoreReadFrom(const IP& from) = 0;
  // Queues without waiting; a packet that cannot be queued is dropped with its Drop.
  virtual void Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// The per-flow lock of local connections, defined by the NAT table's implementation.
class LocalConnLock;
using LocalConnLockPtr = std::shared_ptr<LocalConnLock>;

class NatTable {
 public:
  virtual ~NatTable() = default;
  virtual bool AddForLocalConn(const std::string& lAddr, const std::string& rAddr, net::PacketConnPtr conn) = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual void DeleteForLocalConn(const std::string& lAddr, const std::string& rAddr) = 0;
  virtual void DeleteLockForLocalConn(const std::string& lAddr, const std::string& key) = 0;
  virtual net::PacketConnPtr GetForLocalConn(const std::string& lAddr, const std::string& rAddr) = 0;
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(const std::string& key,
                                                       const std::function<PacketSenderPtr()>& maker) = 0;
  virtual std::pair<LocalConnLockPtr, bool> GetOrCreateLockForLocalConn(const std::string& lAddr,
                                                                       const std::string& key) = 0;
  virtual void RangeForLocalConn(const std::string& lAddr,
                                 const std::function<bool(const std::string& key, const net::PacketConnPtr&)>& f) = 0;
};
using NatTablePtr = std::shared_ptr<NatTable>;

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Runs the whole connection: returns when it has ended, so each accepted connection needs a task of its own.
  virtual Task<void> HandleTCPConn(net::ConnPtr conn, MetadataPtr m) = 0;
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr m) = 0;
  virtual NatTablePtr NatTable() const = 0;
  // The current table from proxy name to proxy.
  virtual std::map<std::string, ProxyPtr> Proxies() const = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};
using InboundConfigPtr = std::shared_ptr<InboundConfig>;

class InboundListener {
 public:
  virtual ~InboundListener() = default;
  virtual std::string Address() const = 0;
  virtual Error Close() = 0;
  virtual InboundConfigPtr Config() const = 0;
  virtual Error Listen(TunnelPtr tunnel) = 0;
  virtual std::string Name() const = 0;
  virtual std::string RawAddress() const = 0;
};

class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<HostPort> AddrList() const = 0;
  virtual Error Close() = 0;
  virtual std::string Config() const = 0;
};

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const IP& ip) const = 0;
};

// An accepted inbound stream in flight.
class ConnContext {
 public:
  virtual ~ConnContext() = default;
  virtual net::BufferedConnPtr Conn() const = 0;
  virtual std::array<uint8_t, 16> ID() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};

}  // namespace korvel::constant
