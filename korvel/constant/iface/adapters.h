// What an outbound adapter, a proxy (an adapter with liveness and delay history) and their connections are,
// and the socket dialer outbounds use.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/common/base/error.h"
#include "korvel/common/net/conn.h"
#include "korvel/common/utils/ranges.h"
#include "korvel/constant/adapter_type.h"
#include "korvel/constant/iface/records.h"
#include "korvel/constant/metadata.h"

namespace korvel::constant {

using MetadataPtr = std::shared_ptr<Metadata>;
template <class T>
using Task = net::Task<T>;

class ProxyAdapter;
class Proxy;
using ProxyPtr = std::shared_ptr<Proxy>;
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// What every connection returned by an outbound carries.
class Connection {
 public:
  virtual ~Connection() = default;
  // Appends the adapter's name to the chain and its provider name (possibly empty) to the provider chain.
  virtual void AppendToChains(const ProxyAdapter& a) = 0;
  virtual Chain Chains() const = 0;
  virtual Chain ProviderChains() const = 0;
};

class Conn : public net::Conn, public Connection {};
using ConnPtr = std::shared_ptr<Conn>;

class PacketConn : public net::EnhancePacketConn, public Connection {
 public:
  // Fills in the destination IP the way this outbound resolves names, before packets are written.
  virtual Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr m) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) = 0;
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                        korvel::AddrPort rAddrPort) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;
  // "host:port"; empty for adapters without a server.
  virtual std::string Addr() const = 0;
  virtual Error Close() = 0;
  virtual Task<Result<ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) = 0;
  // True where traffic leaves at the IP layer (direct, userspace VPN stacks); groups answer for their member.
  virtual bool IsL3Protocol(const MetadataPtr& m) const = 0;
  virtual Task<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) = 0;
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual std::string Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  virtual bool SupportUDP() const = 0;
  virtual bool SupportUOT() const = 0;
  virtual AdapterType Type() const = 0;
  // For a group, the member that would carry this connection (touch: may refresh providers); else null.
  virtual ProxyPtr Unwrap(const MetadataPtr& m, bool touch) = 0;
};

class Proxy : public ProxyAdapter {
 public:
  virtual ProxyAdapterPtr Adapter() const = 0;
  virtual bool AliveForTestUrl(const std::string& url) const = 0;
  // The latest measurements of any test URL, oldest first.
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // 0xFFFF when never tested, not alive for the URL, or the last test failed.
  virtual uint16_t LastDelayForTestUrl(const std::string& url) const = 0;
  // One delay test, recorded (a failure with delay 0).
  virtual Task<Result<uint16_t>> URLTest(ContextPtr ctx, std::string url, utils::IntRanges<uint16_t> expected) = 0;
};

}  // namespace korvel::constant
