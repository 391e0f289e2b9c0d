// The "trusttunnel" outbound: TCP streams and UDP associations as CONNECT tunnels to a TrustTunnel server over
// HTTP/2 on TLS or, with `quic`, HTTP/3, spread over a pool of clients.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/base.h"
#include "korvel/adapter/outbound/tls_options.h"
#include "korvel/common/structure/record.h"

namespace korvel::trusttunnel {
// The declaration is enough for the shared_ptr member and keeps the client's headers out of this
// one.
class PoolClient;
}

namespace korvel::outbound {

// The user's settings for one outbound. Name, Server and Port are marked as required; UserName and
// Password are not.
struct TrustTunnelOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UserName;
  std::string Password;
  // Not optional, so a missing list and an empty one look the same.
  std::vector<std::string> ALPN;
  // Empty means that Server is used as the TLS host name.
  std::string SNI;
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  bool HealthCheck = false;
  // Chooses HTTP/3. The congestion controller, CWND and BBRProfile are handed to the pool's QUIC
  // settings even while this is false.
  bool Quic = false;
  std::string CongestionController;
  int64_t CWND = 0;
  std::string BBRProfile;
  // This and the next two are passed to the pool unchecked, zero included; what they mean together
  // is settled there.
  int64_t MaxConnections = 0;
  int64_t MinStreams = 0;
  int64_t MaxStreams = 0;

  using Self = TrustTunnelOption;
  // A new option has to be listed here as well as declared above, since this tuple is what links a
  // member to its key.
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(
        r::Embed(&Self::Basic, "Basic"), r::Field(&Self::Name, "Name", "name").Required(),
        r::Field(&Self::Server, "Server", "server").Required(), r::Field(&Self::Port, "Port", "port").Required(),
        r::Field(&Self::UserName, "UserName", "username"), r::Field(&Self::Password, "Password", "password"),
        r::Field(&Self::ALPN, "ALPN", "alpn"), r::Field(&Self::SNI, "SNI", "sni"),
        r::Field(&Self::ECHOpts, "ECHOpts", "ech-opts"),
        r::Field(&Self::ClientFingerprint, "ClientFingerprint", "client-fingerprint"),
        r::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
        r::Field(&Self::Fingerprint, "Fingerprint", "fingerprint"),
        r::Field(&Self::Certificate, "Certificate", "certificate"),
        r::Field(&Self::PrivateKey, "PrivateKey", "private-key"), r::Field(&Self::UDP, "UDP", "udp"),
        r::Field(&Self::HealthCheck, "HealthCheck", "health-check"), r::Field(&Self::Quic, "Quic", "quic"),
        r::Field(&Self::CongestionController, "CongestionController", "congestion-controller"),
        r::Field(&Self::CWND, "CWND", "cwnd"), r::Field(&Self::BBRProfile, "BBRProfile", "bbr-profile"),
        r::Field(&Self::MaxConnections, "MaxConnections", "max-connections"),
        r::Field(&Self::MinStreams, "MinStreams", "min-streams"),
        r::Field(&Self::MaxStreams, "MaxStreams", "max-streams"));
  }
  KORVEL_RECORD_FIELDS(TrustTunnelOption, "proxy")
};

// A thin shell around the pool. Use NewTrustTunnel to create one: after the constructor alone
// pool_ is null, and both dialing methods use it without a check.
class TrustTunnel final : public Base {
 public:
  explicit TrustTunnel(BaseOption base);
  ~TrustTunnel() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  // Returns a reference to the member, so copy the pointer if it must outlive this object.
  const std::shared_ptr<trusttunnel::PoolClient>& Pool() const { return pool_; }

 private:
  // Needs friend access to set pool_ and option_, which the constructor leaves empty.
  friend Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption option, const BuildContext& ctx);

  TrustTunnelOption option_;
  // Shared so that a dial can hold its own copy during the call. Close does not reset it, so later
  // dials still reach the closed pool.
  std::shared_ptr<trusttunnel::PoolClient> pool_;
};

// Fails on a bad ECH block or when the pool cannot be created; no half-built object is returned.
Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
