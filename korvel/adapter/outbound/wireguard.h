// The "wireguard" outbound: our WireGuard engine between a user-space stack device and a bind over the outbound's
// dialer, configured with the "set" text built from the options, started on first use; peer endpoints are
// resolved again when asked to. An AmneziaWG block changes the engine's wire (junk, padding, message types).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/base.h"
#include "korvel/common/structure/record.h"
#include "korvel/component/netstack/device.h"
#include "korvel/dns/client.h"
#include "korvel/transport/openvpn/client.h"
#include "korvel/transport/wireguard/bind.h"
#include "korvel/transport/wireguard/device.h"

namespace korvel::outbound {

struct WireGuardPeerOption {
  std::string Server;
  int64_t Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  std::vector<uint8_t> Reserved;
  std::vector<std::string> AllowedIPs;

  // "server" and "port": an IP when the server is an IP literal, else a host name.
  HostPort Addr() const;

  using Self = WireGuardPeerOption;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Field(&Self::Server, "Server", "server"), r::Field(&Self::Port, "Port", "port"),
                           r::Field(&Self::PublicKey, "PublicKey", "public-key"),
                           r::Field(&Self::PreSharedKey, "PreSharedKey", "pre-shared-key"),
                           r::Field(&Self::Reserved, "Reserved", "reserved"),
                           r::Field(&Self::AllowedIPs, "AllowedIPs", "allowed-ips"));
  }
  KORVEL_RECORD_FIELDS(WireGuardPeerOption, "proxy")
};

struct AmneziaWGOption {
  int64_t JC = 0, JMin = 0, JMax = 0, S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  std::string H1, H2, H3, H4, I1, I2, I3, I4, I5, J1, J2, J3;
  int64_t ITime = 0;

  using Self = AmneziaWGOption;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(
        r::Field(&Self::JC, "JC", "jc"), r::Field(&Self::JMin, "JMin", "jmin"), r::Field(&Self::JMax, "JMax", "jmax"),
        r::Field(&Self::S1, "S1", "s1"), r::Field(&Self::S2, "S2", "s2"), r::Field(&Self::S3, "S3", "s3"),
        r::Field(&Self::S4, "S4", "s4"), r::Field(&Self::H1, "H1", "h1"), r::Field(&Self::H2, "H2", "h2"),
        r::Field(&Self::H3, "H3", "h3"), r::Field(&Self::H4, "H4", "h4"), r::Field(&Self::I1, "I1", "i1"),
        r::Field(&Self::I2, "I2", "i2"), r::Field(&Self::I3, "I3", "i3"), r::Field(&Self::I4, "I4", "i4"),
        r::Field(&Self::I5, "I5", "i5"), r::Field(&Self::J1, "J1", "j1"), r::Field(&Self::J2, "J2", "j2"),
        r::Field(&Self::J3, "J3", "j3"), r::Field(&Self::ITime, "ITime", "itime"));
  }
  KORVEL_RECORD_FIELDS(AmneziaWGOption, "proxy")
};

struct WireGuardOption {
  BasicOption Basic;
  WireGuardPeerOption Peer;
  std::string Name;
  std::string IP;
  std::string IPv6;
  std::string PrivateKey;
  int64_t Workers = 0;
  int64_t MTU = 0;
  bool UDP = false;
  int64_t PersistentKeepalive = 0;
  std::optional<AmneziaWGOption> AmneziaWG;
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDNSResolve = false;
  std::vector<std::string> DNS;
  int64_t RefreshServerIPInterval = 0;

  // "ip" (with "/32" when bare) and "ipv6" (with "/128"), in that order.
  Result<std::vector<Prefix>> Prefixes() const;

  using Self = WireGuardOption;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(
        r::Embed(&Self::Basic, "Basic"), r::Embed(&Self::Peer, "WireGuardPeerOption"),
        r::Field(&Self::Name, "Name", "name"), r::Field(&Self::IP, "IP", "ip"), r::Field(&Self::IPv6, "IPv6", "ipv6"),
        r::Field(&Self::PrivateKey, "PrivateKey", "private-key"), r::Field(&Self::Workers, "Workers", "workers"),
        r::Field(&Self::MTU, "MTU", "mtu"), r::Field(&Self::UDP, "UDP", "udp"),
        r::Field(&Self::PersistentKeepalive, "PersistentKeepalive", "persistent-keepalive"),
        r::Field(&Self::AmneziaWG, "AmneziaWGOption", "amnezia-wg-option"), r::Field(&Self::Peers, "Peers", "peers"),
        r::Field(&Self::RemoteDNSResolve, "RemoteDNSResolve", "remote-dns-resolve"),
        r::Field(&Self::DNS, "DNS", "dns"),
        r::Field(&Self::RefreshServerIPInterval, "RefreshServerIPInterval", "refresh-server-ip-interval"));
  }
  KORVEL_RECORD_FIELDS(WireGuardOption, "proxy")
};

// Reports the bind's errors to the log under the outbound's name.
struct wgSingErrorHandler {
  std::string name;
  void NewError(ContextPtr ctx, Error e) const;
};

class WireGuard final : public Base {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  WireGuard(BaseOption base, WireGuardOption option);
  ~WireGuard() override;

  // constant::ProxyAdapter
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const MetadataPtr&) const override { return true; }
  Error Close() override;

  // The "set" text: the whole configuration, or (update) only the endpoints that resolve differently now.
  Task<Result<std::string>> genIpcConf(ContextPtr ctx, bool update);
  // The clock of the endpoint refresh; the wall clock unless replaced.
  void SetClock(WallClock now) { now_ = std::move(now); }
  wireguard::Engine* engine() const { return device_ ? device_->engine() : nullptr; }

 private:
  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option, const BuildContext& ctx);
  Task<Error> init(ContextPtr ctx);
  Task<Error> init0(ContextPtr ctx);
  Task<void> updateServerAddr(ContextPtr ctx);
  Task<Result<AddrPort>> resolve(ContextPtr ctx, const HostPort& addr);
  // Whether any peer has a session now.
  bool peerAnswered();
  // Ends with the no-answer error when no peer has a session within the answer window; else waits for ctx.
  Task<Error> awaitAnswer(ContextPtr ctx);
  int64_t nowNanos() const;

  WireGuardOption option_;
  std::shared_ptr<wireguard::ClientBind> bind_;
  wireguard::DevicePtr device_;
  netstack::DevicePtr tunDevice_;
  resolver::ResolverPtr resolver_;
  std::atomic<bool> initOk_{false};
  openvpn::ContextLock initMutex_;
  Error initErr_;
  std::optional<HostPort> connectAddr_;
  std::vector<Prefix> localPrefixes_;
  std::map<std::string, AddrPort> serverAddrMap_;
  std::atomic<int64_t> serverAddrTime_{0};
  std::atomic<bool> serverAddrBusy_{false};
  WallClock now_;
};

Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
