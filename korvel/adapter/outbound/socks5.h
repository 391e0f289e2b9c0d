// The "socks5" outbound: a CONNECT request per TCP connection, and for UDP an association whose control
// connection keeps it alive, with SOCKS5-wrapped datagrams exchanged with the relay the server names.
#pragma once

#include <memory>
#include <string>

#include "korvel/adapter/outbound/base.h"
#include "korvel/common/structure/record.h"

namespace korvel::ca {
struct TLSConfig;
}

namespace korvel::outbound {

struct Socks5Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  using Self = Socks5Option;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Embed(&Self::Basic, "Basic"),
                           structure::record::Field(&Self::Name, "Name", "name").Required(),
                           structure::record::Field(&Self::Server, "Server", "server").Required(),
                           structure::record::Field(&Self::Port, "Port", "port").Required(),
                           structure::record::Field(&Self::UserName, "UserName", "username"),
                           structure::record::Field(&Self::Password, "Password", "password"),
                           structure::record::Field(&Self::TLS, "TLS", "tls"),
                           structure::record::Field(&Self::UDP, "UDP", "udp"),
                           structure::record::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
                           structure::record::Field(&Self::Fingerprint, "Fingerprint", "fingerprint"),
                           structure::record::Field(&Self::Certificate, "Certificate", "certificate"),
                           structure::record::Field(&Self::PrivateKey, "PrivateKey", "private-key"));
  }
  KORVEL_RECORD_FIELDS(Socks5Option, "proxy")
};

class Socks5 final : public Base {
 public:
  Socks5(BaseOption base, Socks5Option option, std::shared_ptr<ca::TLSConfig> tlsConfig);

  // constant::ProxyAdapter
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;

  // TLS (when configured) and the CONNECT exchange over c; the connection to use from then on.
  Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m);

 private:
  Task<Result<constant::ConnPtr>> setupConn(ContextPtr ctx, net::ConnPtr raw, MetadataPtr m);
  // TLS bound to ctx; failures read "<server> connect error: <cause>".
  Task<Result<net::ConnPtr>> wrapTLS(ContextPtr ctx, net::ConnPtr c);
  // The client handshake tied to ctx (its end closes c); the bound address.
  Task<Result<std::vector<uint8_t>>> handshake(ContextPtr ctx, net::ConnPtr c, std::vector<uint8_t> target,
                                                uint8_t command);

  // Of the option record only what is read after construction.
  std::string dialerProxy_;
  std::string user_;
  std::string pass_;
  bool tls_;
  std::shared_ptr<ca::TLSConfig> tlsConfig_;
};

Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
