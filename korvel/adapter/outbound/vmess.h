// The "vmess" outbound: a VMess request over TLS and the V2Ray transports; UDP as plain VMess UDP (the default),
// XUDP or packet-addressed datagrams.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/base.h"
#include "korvel/adapter/outbound/tls_options.h"
#include "korvel/adapter/outbound/v2ray_options.h"
#include "korvel/common/structure/record.h"

namespace korvel::vmess::engine {
class Client;
}

namespace korvel::outbound {

class V2Stream;

struct VmessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UUID;
  int64_t AlterID = 0;
  std::string Cipher;
  bool UDP = false;
  std::string Network;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;

  using Self = VmessOption;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(
        r::Embed(&Self::Basic, "Basic"), r::Field(&Self::Name, "Name", "name").Required(),
        r::Field(&Self::Server, "Server", "server").Required(), r::Field(&Self::Port, "Port", "port").Required(),
        r::Field(&Self::UUID, "UUID", "uuid").Required(), r::Field(&Self::AlterID, "AlterID", "alterId").Required(),
        r::Field(&Self::Cipher, "Cipher", "cipher").Required(), r::Field(&Self::UDP, "UDP", "udp"),
        r::Field(&Self::Network, "Network", "network"), r::Field(&Self::TLS, "TLS", "tls"),
        r::Field(&Self::ALPN, "ALPN", "alpn"), r::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
        r::Field(&Self::Fingerprint, "Fingerprint", "fingerprint"),
        r::Field(&Self::Certificate, "Certificate", "certificate"),
        r::Field(&Self::PrivateKey, "PrivateKey", "private-key"),
        r::Field(&Self::ServerName, "ServerName", "servername"), r::Field(&Self::ECHOpts, "ECHOpts", "ech-opts"),
        r::Field(&Self::RealityOpts, "RealityOpts", "reality-opts"),
        r::Field(&Self::HTTPOpts, "HTTPOpts", "http-opts"), r::Field(&Self::HTTP2Opts, "HTTP2Opts", "h2-opts"),
        r::Field(&Self::GrpcOpts, "GrpcOpts", "grpc-opts"), r::Field(&Self::WSOpts, "WSOpts", "ws-opts"),
        r::Field(&Self::PacketAddr, "PacketAddr", "packet-addr"), r::Field(&Self::XUDP, "XUDP", "xudp"),
        r::Field(&Self::PacketEncoding, "PacketEncoding", "packet-encoding"),
        r::Field(&Self::GlobalPadding, "GlobalPadding", "global-padding"),
        r::Field(&Self::AuthenticatedLength, "AuthenticatedLength", "authenticated-length"),
        r::Field(&Self::ClientFingerprint, "ClientFingerprint", "client-fingerprint"));
  }
  KORVEL_RECORD_FIELDS(VmessOption, "proxy")
};

class Vmess final : public Base {
 public:
  Vmess(BaseOption base, VmessOption option);
  ~Vmess() override;

  // constant::ProxyAdapter
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUOT() const override { return true; }
  Error Close() override;

  // TLS and the transport over a dialled stream, then the VMess request for m: a stream for TCP, a packet
  // connection for UDP.
  struct Streamed {
    net::ConnPtr Conn;
    net::PacketConnPtr Packet;
  };
  Task<Result<Streamed>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m);
  // The options as adjusted by the constructor.
  const VmessOption& Option() const { return option_; }
  const vmess::engine::Client& Engine() const { return *client_; }

 private:
  friend Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option, const BuildContext& ctx);
  Task<Result<constant::ConnPtr>> setupConn(ContextPtr ctx, net::ConnPtr raw, MetadataPtr m);
  Task<Result<Streamed>> streamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m);

  std::unique_ptr<vmess::engine::Client> client_;
  VmessOption option_;
  std::unique_ptr<V2Stream> stream_;
};

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option, const BuildContext& ctx = {});

// UDP over a stream that carries datagrams of one destination: a datagram for another is refused.
class vmessPacketConn final : public net::PacketConn {
 public:
  vmessPacketConn(net::ConnPtr c, HostPort rAddr) : conn_(std::move(c)), rAddr_(std::move(rAddr)) {}
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  // "udp packet dropped due to mismatched remote address" when `to` is not the destination.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  Error Close() override { return conn_->Close(); }
  HostPort LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return conn_.get(); }

 private:
  net::ConnPtr conn_;
  HostPort rAddr_;
};

// The request's destination for m: its host name, else its IP, with its port; "<nil>" when it has neither.
HostPort vmessDestination(const constant::Metadata& m);

}  // namespace korvel::outbound
