// The "http" outbound: one CONNECT request to an HTTP proxy (optionally over TLS) per connection; the proxy's
// stream after its 200 answer is the tunnel to the destination. TCP only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "korvel/adapter/outbound/base.h"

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
  KORVEL_FIELDS(HttpOption, KORVEL_EMBED(Basic, ""), KORVEL_FIELD(Name, R"(proxy:"name")"),
                KORVEL_FIELD(Server, R"(proxy:"server")"), KORVEL_FIELD(Port, R"(proxy:"port")"),
                KORVEL_FIELD(UserName, R"(proxy:"username,omitempty")"),
                KORVEL_FIELD(Password, R"(proxy:"password,omitempty")"),
                KORVEL_FIELD(TLS, R"(proxy:"tls,omitempty")"), KORVEL_FIELD(SNI, R"(proxy:"sni,omitempty")"),
                KORVEL_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
                KORVEL_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
                KORVEL_FIELD(Certificate, R"(proxy:"certificate,omitempty")"),
                KORVEL_FIELD(PrivateKey, R"(proxy:"private-key,omitempty")"),
                KORVEL_FIELD(Headers, R"(proxy:"headers,omitempty")"));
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
