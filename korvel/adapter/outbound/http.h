// The "http" outbound: one CONNECT request to an HTTP proxy (optionally over TLS) per connection; the proxy's
// stream after its 200 answer is the tunnel to the destination. TCP only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "korvel/adapter/outbound/base.h"
#include "korvel/common/structure/record.h"

namespace korvel::ca {
struct TLSConfig;
}

namespace korvel::outbound {

// The product token sent as "User-Agent" in every CONNECT request.
inline constexpr const char* kHttpUserAgent = "korvel-http-client/1.1";

struct HttpOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  using Self = HttpOption;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Embed(&Self::Basic, "Basic"),
                           structure::record::Field(&Self::Name, "Name", "name").Required(),
                           structure::record::Field(&Self::Server, "Server", "server").Required(),
                           structure::record::Field(&Self::Port, "Port", "port").Required(),
                           structure::record::Field(&Self::UserName, "UserName", "username"),
                           structure::record::Field(&Self::Password, "Password", "password"),
                           structure::record::Field(&Self::TLS, "TLS", "tls"),
                           structure::record::Field(&Self::SNI, "SNI", "sni"),
                           structure::record::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
                           structure::record::Field(&Self::Fingerprint, "Fingerprint", "fingerprint"),
                           structure::record::Field(&Self::Certificate, "Certificate", "certificate"),
                           structure::record::Field(&Self::PrivateKey, "PrivateKey", "private-key"),
                           structure::record::Field(&Self::Headers, "Headers", "headers"));
  }
  KORVEL_RECORD_FIELDS(HttpOption, "proxy")
};

class Http final : public Base {
 public:
  Http(BaseOption base, HttpOption option, std::shared_ptr<ca::TLSConfig> tlsConfig);

  // constant::ProxyAdapter
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;

  // TLS (when configured) and the CONNECT exchange over c; the connection to use from then on.
  Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m);

  // The request head sent for m: request line, headers and the empty line. Fails when the target or a header
  // would break the head's framing (a line break or NUL in it).
  Result<std::string> connectRequest(const constant::Metadata& m) const;

 private:
  Task<Result<constant::ConnPtr>> setupConn(ContextPtr ctx, net::ConnPtr raw, MetadataPtr m);
  Task<Result<net::ConnPtr>> shakeHand(ContextPtr ctx, net::ConnPtr c, MetadataPtr m);

  std::string user_;
  std::string pass_;
  std::shared_ptr<ca::TLSConfig> tlsConfig_;
  HttpOption option_;
};

Result<std::shared_ptr<Http>> NewHttp(HttpOption option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
