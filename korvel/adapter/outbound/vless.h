// The "vless" outbound: a VLESS request over TLS and the V2Ray transports, with the Vision flow and VLESS
// encryption; UDP as XUDP (the default) or as packet-addressed datagrams on one VLESS UDP request per flow.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/base.h"
#include "korvel/adapter/outbound/tls_options.h"
#include "korvel/adapter/outbound/v2ray_options.h"
#include "korvel/common/structure/record.h"

namespace korvel::vless {
class Client;
struct DstAddr;
namespace encryption {
class ClientInstance;
}
}  // namespace korvel::vless

namespace korvel::outbound {

class V2Stream;

struct VlessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  XHTTPOptions XHTTPOpts;
  std::map<std::string, std::string> WSHeaders;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  std::string ClientFingerprint;

  using Self = VlessOption;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(
        r::Embed(&Self::Basic, "Basic"), r::Field(&Self::Name, "Name", "name").Required(),
        r::Field(&Self::Server, "Server", "server").Required(), r::Field(&Self::Port, "Port", "port").Required(),
        r::Field(&Self::UUID, "UUID", "uuid").Required(), r::Field(&Self::Flow, "Flow", "flow"),
        r::Field(&Self::TLS, "TLS", "tls"), r::Field(&Self::ALPN, "ALPN", "alpn"), r::Field(&Self::UDP, "UDP", "udp"),
        r::Field(&Self::PacketAddr, "PacketAddr", "packet-addr"), r::Field(&Self::XUDP, "XUDP", "xudp"),
        r::Field(&Self::PacketEncoding, "PacketEncoding", "packet-encoding"),
        r::Field(&Self::Encryption, "Encryption", "encryption"), r::Field(&Self::Network, "Network", "network"),
        r::Field(&Self::ECHOpts, "ECHOpts", "ech-opts"), r::Field(&Self::RealityOpts, "RealityOpts", "reality-opts"),
        r::Field(&Self::HTTPOpts, "HTTPOpts", "http-opts"), r::Field(&Self::HTTP2Opts, "HTTP2Opts", "h2-opts"),
        r::Field(&Self::GrpcOpts, "GrpcOpts", "grpc-opts"), r::Field(&Self::WSOpts, "WSOpts", "ws-opts"),
        r::Field(&Self::XHTTPOpts, "XHTTPOpts", "xhttp-opts"), r::Field(&Self::WSHeaders, "WSHeaders", "ws-headers"),
        r::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
        r::Field(&Self::Fingerprint, "Fingerprint", "fingerprint"),
        r::Field(&Self::Certificate, "Certificate", "certificate"),
        r::Field(&Self::PrivateKey, "PrivateKey", "private-key"),
        r::Field(&Self::ServerName, "ServerName", "servername"),
        r::Field(&Self::ClientFingerprint, "ClientFingerprint", "client-fingerprint"));
  }
  KORVEL_RECORD_FIELDS(VlessOption, "proxy")
};

class Vless final : public Base {
 public:
  Vless(BaseOption base, VlessOption option);
  ~Vless() override;

  // constant::ProxyAdapter
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUOT() const override { return true; }
  Error Close() override;

  // TLS and the transport over a dialled stream, then encryption and the VLESS request for m.
  Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m);
  // The options as adjusted by the constructor.
  const VlessOption& Option() const { return option_; }

 private:
  friend Result<std::shared_ptr<Vless>> NewVless(VlessOption option, const BuildContext& ctx);
  Task<Result<constant::ConnPtr>> setupConn(ContextPtr ctx, net::ConnPtr raw, MetadataPtr m);
  Task<Result<net::ConnPtr>> streamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m);

  std::unique_ptr<vless::Client> client_;
  VlessOption option_;
  std::shared_ptr<vless::encryption::ClientInstance> encryption_;
  std::unique_ptr<V2Stream> stream_;
};

Result<std::shared_ptr<Vless>> NewVless(VlessOption option, const BuildContext& ctx = {});

// The request's destination for m: a name when m has a host or no valid IP, else the IP's own family (a mapped
// IPv4 address stays IPv6).
vless::DstAddr parseVlessAddr(const constant::Metadata& m, bool xudp);

}  // namespace korvel::outbound
