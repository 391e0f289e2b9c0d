// The "socks5" outbound: a CONNECT request per TCP connection, and for UDP an association whose control
// connection keeps it alive, with SOCKS5-wrapped datagrams exchanged with the relay the server names.
#pragma once

#include <memory>
#include <string>

#include "korvel/adapter/outbound/base.h"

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
  KORVEL_FIELDS(Socks5Option, KORVEL_EMBED(Basic, ""), KORVEL_FIELD(Name, R"(proxy:"name")"),
                KORVEL_FIELD(Server, R"(proxy:"server")"), KORVEL_FIELD(Port, R"(proxy:"port")"),
                KORVEL_FIELD(UserName, R"(proxy:"username,omitempty")"),
                KORVEL_FIELD(Password, R"(proxy:"password,omitempty")"),
                KORVEL_FIELD(TLS, R"(proxy:"tls,omitempty")"), KORVEL_FIELD(UDP, R"(proxy:"udp,omitempty")"),
                KORVEL_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
                KORVEL_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
                KORVEL_FIELD(Certificate, R"(proxy:"certificate,omitempty")"),
                KORVEL_FIELD(PrivateKey, R"(proxy:"private-key,omitempty")"));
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

  Socks5Option option_;
  std::string user_;
  std::string pass_;
  bool tls_;
  std::shared_ptr<ca::TLSConfig> tlsConfig_;
};

Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
