// The record every outbound embeds (name, server, kind, flags, dialer), the option block every outbound option
// record starts with, the server dial with entry recovery, and the wrappers that give an outbound's connections
// their chain of outbounds and providers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/structure/record.h"
#include "korvel/common/structure/structure.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/constant/dns.h"
#include "korvel/constant/iface/tunnel.h"

namespace korvel::outbound {

using constant::MetadataPtr;
using net::Task;

// The kernel's error for an operation an outbound does not offer.
const Error& ErrNotSupport();  // "no support"
// A destination name too long for the SOCKS5 address form.
const Error& ErrAddressNotSupported();  // "address type not supported"

// What every outbound of this package offers besides the kernel's adapter interface.
class ProxyAdapter : public constant::ProxyAdapter {
 public:
  virtual std::vector<dialer::Option> DialOptions() const = 0;
  virtual Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr m) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// What the parser's caller hands a constructor; never read from an entry. Made on the stack for one parse.
struct BuildContext {
  constant::DialerPtr DialerForAPI;
  constant::TunnelPtr TunnelForAPI;
  std::string ProviderName;
};

struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;    // "interface-name"
  int64_t RoutingMark = 0;  // "routing-mark"
  std::string IPVersion;    // "ip-version"
  std::string DialerProxy;  // "dialer-proxy"

  // The caller's dialer; else a by-name proxy dialer for "dialer-proxy" over the caller's tunnel; else the system
  // dialer with opts.
  constant::DialerPtr NewDialer(std::vector<dialer::Option> opts, const BuildContext& ctx) const;

  using Self = BasicOption;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::TFO, "TFO", "tfo"),
                           structure::record::Field(&Self::MPTCP, "MPTCP", "mptcp"),
                           structure::record::Field(&Self::Interface, "Interface", "interface-name"),
                           structure::record::Field(&Self::RoutingMark, "RoutingMark", "routing-mark"),
                           structure::record::Field(&Self::IPVersion, "IPVersion", "ip-version"),
                           structure::record::Field(&Self::DialerProxy, "DialerProxy", "dialer-proxy"));
  }
  KORVEL_RECORD_FIELDS(BasicOption, "proxy")
};

// "ipv4", "IPV6-prefer", ...: lower-cased first; anything unlisted is dual.
constant::DNSPrefer ParseIPVersion(std::string_view text);

struct BaseOption {
  std::string Name;
  std::string Addr;
  constant::AdapterType Type = constant::AdapterType::Direct;
  std::string ProviderName;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  constant::DNSPrefer Prefer = constant::DNSPrefer::DualStack;
};

// The base settings of a node: its name, "server:port", type and UDP switch, with the basic dial options and
// the provider of the build context.
BaseOption NodeBaseOption(constant::AdapterType type, std::string name, std::string addr, bool udp,
                          const BasicOption& basic, const BuildContext& ctx);

class Base : public ProxyAdapter {
 public:
  explicit Base(BaseOption opt);

  // constant::ProxyAdapter
  std::string Addr() const override { return addr_; }
  Error Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  bool IsL3Protocol(const MetadataPtr&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  // {"type": the adapter type's name, "id": Id()}
  Result<std::string> MarshalJSON() const override;
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return tp_; }
  constant::ProxyPtr Unwrap(const MetadataPtr&, bool) override { return nullptr; }

  // outbound::ProxyAdapter
  std::vector<dialer::Option> DialOptions() const override;
  // Resolves the host into the destination IP when none is set ("can't resolve ip: %w").
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr m) override;

  std::string Id() const { return id_.String(); }
  void setDialer(constant::DialerPtr d) { dialer_ = std::move(d); }
  const constant::DialerPtr& dialer() const { return dialer_; }
  constant::DNSPrefer prefer() const { return prefer_; }

  using DialFn = std::function<Task<Result<net::ConnPtr>>(ContextPtr)>;
  using SetupFn = std::function<Task<Result<constant::ConnPtr>>(ContextPtr, net::ConnPtr, MetadataPtr)>;
  // Dials the server (with dial, or the base's dialer over TCP to Addr) and runs setup on the connection, under
  // entry recovery; failures read "<addr> connect error: <cause>", and a failed setup closes the raw connection.
  Task<Result<constant::ConnPtr>> dialWithRecovery(ContextPtr ctx, MetadataPtr m, DialFn dial, SetupFn setup);

 protected:
  // For the built-in PASS targets, whose id is the all-zero UUID.
  void clearId() { id_ = {}; }

 private:
  std::string name_;
  std::string addr_;
  constant::AdapterType tp_;
  std::string pdName_;
  bool udp_, xudp_, tfo_, mpTcp_;
  std::string iface_;
  int64_t rmark_;
  constant::DNSPrefer prefer_;
  constant::DialerPtr dialer_;
  utils::UUID id_;
};

// Keeps a reference object alive for as long as the connection lives.
class AddRef {
 public:
  virtual ~AddRef() = default;
  virtual void addRef(std::shared_ptr<const void> ref) = 0;
};

// The outbound's stream with its chains: [outbound name] and [its provider name]. A raw connection that is no
// operating-system socket gets working read deadlines first.
constant::ConnPtr NewConn(net::ConnPtr raw, const constant::ProxyAdapter& a);
// The same for packets; resolveUDP is the outbound's own.
using ResolveUDPFn = std::function<Task<Error>(ContextPtr, MetadataPtr)>;
constant::PacketConnPtr newPacketConn(net::EnhancePacketConnPtr raw, const constant::ProxyAdapter& a,
                                      ResolveUDPFn resolveUDP);
// The text that identifies a packet connection made by newPacketConn (a fresh UUID each), or "".
std::string packetConnID(const constant::PacketConn& c);

// One address of host by the preference, through r.
Task<Result<IP>> resolveIPWithResolver(ContextPtr ctx, std::string host, constant::DNSPrefer prefer,
                                       resolver::ResolverPtr r);
// "host:port" to a UDP address through the proxy-server resolver, with the IP4P conversion.
Task<Result<AddrPort>> resolveUDPAddr(ContextPtr ctx, std::string network, std::string address,
                                      constant::DNSPrefer prefer);
// The destination in SOCKS5 address form; a host name over 255 bytes is refused (ErrAddressNotSupported).
Result<std::vector<uint8_t>> serializesSocksAddr(const constant::Metadata& m);

// An outbound whose connections keep it alive, closed once when the last holder lets go or Close is called.
ProxyAdapterPtr NewAutoCloseProxyAdapter(ProxyAdapterPtr inner);
// The outbound inside that wrapper, or p itself (tests and statistics).
constant::ProxyAdapterPtr AutoCloseInner(const constant::ProxyAdapterPtr& p);

// Plugin and obfs option maps: tag "obfs", weak typing.
const structure::Decoder& ObfsOptionsDecoder();

}  // namespace korvel::outbound
