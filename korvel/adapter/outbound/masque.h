// The "masque" outbound: a connect-ip tunnel over HTTP/3 or HTTP/2, set up on first use and again after it ended,
// between the proxy and a user-space stack device made with the outbound; TCP and UDP are opened in the device.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/base.h"
#include "korvel/common/structure/record.h"
#include "korvel/component/ca/config.h"
#include "korvel/component/netstack/device.h"
#include "korvel/dns/client.h"
#include "korvel/transport/masque/masque.h"
#include "korvel/transport/openvpn/client.h"
#include "korvel/transport/quic/connection.h"

namespace korvel::outbound {

struct MasqueOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string PrivateKey;
  std::string PublicKey;
  std::string IP;
  std::string IPv6;
  std::string URI;
  std::string SNI;
  int64_t MTU = 0;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Network;
  std::string CongestionController;
  int64_t CWND = 0;
  std::string BBRProfile;
  bool RemoteDNSResolve = false;
  std::vector<std::string> DNS;

  // "ip" (with "/32" when bare) and "ipv6" (with "/128"), in that order.
  Result<std::vector<Prefix>> Prefixes() const;

  using Self = MasqueOption;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(
        r::Embed(&Self::Basic, "Basic"), r::Field(&Self::Name, "Name", "name"),
        r::Field(&Self::Server, "Server", "server"), r::Field(&Self::Port, "Port", "port"),
        r::Field(&Self::PrivateKey, "PrivateKey", "private-key"), r::Field(&Self::PublicKey, "PublicKey", "public-key"),
        r::Field(&Self::IP, "IP", "ip"), r::Field(&Self::IPv6, "IPv6", "ipv6"), r::Field(&Self::URI, "URI", "uri"),
        r::Field(&Self::SNI, "SNI", "sni"), r::Field(&Self::MTU, "MTU", "mtu"), r::Field(&Self::UDP, "UDP", "udp"),
        r::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
        r::Field(&Self::Network, "Network", "network"),
        r::Field(&Self::CongestionController, "CongestionController", "congestion-controller"),
        r::Field(&Self::CWND, "CWND", "cwnd"), r::Field(&Self::BBRProfile, "BBRProfile", "bbr-profile"),
        r::Field(&Self::RemoteDNSResolve, "RemoteDNSResolve", "remote-dns-resolve"),
        r::Field(&Self::DNS, "DNS", "dns"));
  }
  KORVEL_RECORD_FIELDS(MasqueOption, "proxy")
};

class Masque final : public Base {
 public:
  Masque(BaseOption base, MasqueOption option);
  ~Masque() override;

  // constant::ProxyAdapter
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const MetadataPtr&) const override { return true; }
  Error Close() override;

  // The clock the client certificate is made from at each set-up; the system clock unless replaced.
  void SetClock(ca::TimeSource now);
  bool Running() const;
  const netstack::DevicePtr& device() const { return tunDevice_; }

  struct state;

 private:
  friend Result<std::shared_ptr<Masque>> NewMasque(MasqueOption option, const BuildContext& ctx);
  Task<Error> run(ContextPtr ctx);

  ca::TLSConfigPtr tlsConfig_;
  quic::Config quicConfig_;
  netstack::DevicePtr tunDevice_;
  resolver::ResolverPtr resolver_;
  std::string uri_;
  std::shared_ptr<masque::H2Transport> h2Transport_;
  std::shared_ptr<state> st_;
  MasqueOption option_;
};

Result<std::shared_ptr<Masque>> NewMasque(MasqueOption option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
