// The "openvpn" outbound: one OpenVPN session, started on first use and again after it ended, whose tunnel ends
// in a user-space stack device; TCP and UDP are opened inside that device.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/base.h"
#include "korvel/common/structure/record.h"
#include "korvel/component/dialer/netdialer.h"
#include "korvel/component/netstack/device.h"
#include "korvel/dns/client.h"
#include "korvel/transport/openvpn/client.h"

namespace korvel::outbound {

struct OpenVPNOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::string Auth;
  std::string CompLZO;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string TLSCrypt;
  // Not spoken: given, it is refused with a line that says so, since such a server drops every other handshake
  // unanswered.
  std::string TLSAuth;
  std::string Username;
  std::string Password;
  int64_t Ping = 0;
  int64_t PingRestart = 0;
  int64_t RenegSec = 0;
  int64_t MTU = 0;
  bool UDP = false;
  bool RemoteDNSResolve = false;
  std::vector<std::string> DNS;

  using Self = OpenVPNOption;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(
        r::Embed(&Self::Basic, "Basic"), r::Field(&Self::Name, "Name", "name"),
        r::Field(&Self::Server, "Server", "server"), r::Field(&Self::Port, "Port", "port"),
        r::Field(&Self::Proto, "Proto", "proto"), r::Field(&Self::Dev, "Dev", "dev"),
        r::Field(&Self::Cipher, "Cipher", "cipher"), r::Field(&Self::Auth, "Auth", "auth"),
        r::Field(&Self::CompLZO, "CompLZO", "comp-lzo"), r::Field(&Self::CA, "CA", "ca"),
        r::Field(&Self::Cert, "Cert", "cert"), r::Field(&Self::Key, "Key", "key"),
        r::Field(&Self::TLSCrypt, "TLSCrypt", "tls-crypt"), r::Field(&Self::TLSAuth, "TLSAuth", "tls-auth"),
        r::Field(&Self::Username, "Username", "username"), r::Field(&Self::Password, "Password", "password"),
        r::Field(&Self::Ping, "Ping", "ping"), r::Field(&Self::PingRestart, "PingRestart", "ping-restart"),
        r::Field(&Self::RenegSec, "RenegSec", "reneg-sec"), r::Field(&Self::MTU, "MTU", "mtu"),
        r::Field(&Self::UDP, "UDP", "udp"), r::Field(&Self::RemoteDNSResolve, "RemoteDNSResolve", "remote-dns-resolve"),
        r::Field(&Self::DNS, "DNS", "dns"));
  }
  KORVEL_RECORD_FIELDS(OpenVPNOption, "proxy")
};

// The network dialer over a stack device: kernel dials made with it open their connections inside the tunnel.
class wgNetDialer final : public dialer::NetDialer {
 public:
  explicit wgNetDialer(netstack::DevicePtr d) : tunDevice_(std::move(d)) {}
  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override;

 private:
  netstack::DevicePtr tunDevice_;
};

// What the outbounds on a stack device share. A TCP dial inside the tunnel: names, or every destination when the
// tunnel has its own resolver, go through a dialer with that resolver (else the primary one).
Task<Result<constant::ConnPtr>> dialOnDevice(ContextPtr ctx, const Base& a, netstack::DevicePtr dev,
                                             resolver::ResolverPtr tunnel, MetadataPtr m);
// A UDP destination named by host gets its address: the device takes IP addresses only.
Task<Error> resolveUDPForDevice(ContextPtr ctx, MetadataPtr m, constant::DNSPrefer prefer,
                                resolver::ResolverPtr tunnel);
// The device's UDP socket for m, as the outbound's packet connection.
Result<constant::PacketConnPtr> listenUDPOnDevice(const netstack::DevicePtr& dev, const Base& a, const MetadataPtr& m,
                                                  ResolveUDPFn resolve);

class OpenVPN final : public Base {
 public:
  OpenVPN(BaseOption base, OpenVPNOption option);
  ~OpenVPN() override;

  // constant::ProxyAdapter
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const MetadataPtr&) const override { return true; }
  Error Close() override;

  // What the session tasks share with the outbound; outlives it while they run.
  struct state;

 private:
  friend Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption option, const BuildContext& ctx);
  struct running {
    netstack::DevicePtr device;
    resolver::ResolverPtr resolver;
  };
  Task<Result<running>> run(ContextPtr ctx);

  OpenVPNOption option_;
  std::shared_ptr<const openvpn::ClientConfig> config_;
  std::vector<dns::NameServer> dns_;
  std::shared_ptr<state> st_;
};

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
