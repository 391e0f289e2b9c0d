// The "anytls" outbound: TCP as streams of a pooled AnyTLS client, UDP as UDP over TCP (version 2) on one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/base.h"
#include "korvel/adapter/outbound/tls_options.h"
#include "korvel/common/structure/record.h"

namespace korvel::anytls {
// A forward declaration is enough here, since the adapter holds the client only by shared_ptr.
class Client;
}

namespace korvel::outbound {

// Name, server, port and password must be present in an entry; the other fields keep the defaults
// below.
struct AnyTLSOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  // When empty, NewAnyTLS uses Server as the TLS server name.
  std::string SNI;
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  // In seconds, like the timeout below: NewAnyTLS converts both to std::chrono::seconds.
  int64_t IdleSessionCheckInterval = 30;
  int64_t IdleSessionTimeout = 30;
  int64_t MinIdleSession = 0;

  using Self = AnyTLSOption;
  // Ties each field to its key in the entry, so a new field needs a line here as well as its
  // declaration.
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Embed(&Self::Basic, "Basic"), r::Field(&Self::Name, "Name", "name").Required(),
                           r::Field(&Self::Server, "Server", "server").Required(),
                           r::Field(&Self::Port, "Port", "port").Required(),
                           r::Field(&Self::Password, "Password", "password").Required(),
                           r::Field(&Self::ALPN, "ALPN", "alpn"), r::Field(&Self::SNI, "SNI", "sni"),
                           r::Field(&Self::ECHOpts, "ECHOpts", "ech-opts"),
                           r::Field(&Self::ClientFingerprint, "ClientFingerprint", "client-fingerprint"),
                           r::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
                           r::Field(&Self::Fingerprint, "Fingerprint", "fingerprint"),
                           r::Field(&Self::Certificate, "Certificate", "certificate"),
                           r::Field(&Self::PrivateKey, "PrivateKey", "private-key"), r::Field(&Self::UDP, "UDP", "udp"),
                           r::Field(&Self::IdleSessionCheckInterval, "IdleSessionCheckInterval",
                                    "idle-session-check-interval"),
                           r::Field(&Self::IdleSessionTimeout, "IdleSessionTimeout", "idle-session-timeout"),
                           r::Field(&Self::MinIdleSession, "MinIdleSession", "min-idle-session"));
  }
  KORVEL_RECORD_FIELDS(AnyTLSOption, "proxy")
};

// Connections share the one client. SupportUDP is not overridden, so it reports the entry's udp
// switch through Base.
class AnyTLS final : public Base {
 public:
  AnyTLS(BaseOption base, AnyTLSOption option);
  ~AnyTLS() override;

  // constant::ProxyAdapter
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  // Constant, because packets have no other path here than UDP over TCP.
  bool SupportUOT() const override { return true; }
  Error Close() override;

  // Null on an adapter made by the constructor alone.
  const std::shared_ptr<anytls::Client>& Client() const { return client_; }

 private:
  // Needs access to client_, which can be built only after the adapter has given its dial options.
  friend Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option, const BuildContext& ctx);
  // Kept after construction because ProxyInfo reads the dialer proxy name from it.
  AnyTLSOption option_;
  // Set by NewAnyTLS; Close and the destructor both close it.
  std::shared_ptr<anytls::Client> client_;
};

// Fails when the ECH options do not parse, before an adapter or client is made.
Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
